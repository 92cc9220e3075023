// The helper of the release an update installs, for the update tests: linked
// in place of the library's HelperRelease object, so this executable is the
// shipped helper in every other respect.
#include "SentrelKit/HelperRelease.h"

namespace SentrelKit::HelperRelease {

std::string_view version() { return VELKO_SENTREL_NEXT_VERSION; }

}  // namespace SentrelKit::HelperRelease
