/*
 * Forwards each lookup to Brisko::Brand and keeps no path of its own, so a location is changed
 * there alone.
 */
#include "SentrelKit/HelperPaths.h"

#include "Brisko/Brand.h"

namespace SentrelKit::HelperPaths {

std::filesystem::path install() { return Brisko::Brand::helperInstall(); }
std::filesystem::path state() { return Brisko::Brand::stateDirectory(); }
std::filesystem::path runtime() { return Brisko::Brand::runtimeDirectory(); }
std::filesystem::path daemon() { return Brisko::Brand::daemonPath(); }

}  // namespace SentrelKit::HelperPaths
