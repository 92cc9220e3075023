#include "SentrelKit/HelperRelease.h"

#include "Brisko/Brand.h"

namespace SentrelKit::HelperRelease {

// Keep this file to this one definition: a test build replaces the whole object.
std::string_view version() { return Brisko::UpdateTrust::version; }

}  // namespace SentrelKit::HelperRelease
