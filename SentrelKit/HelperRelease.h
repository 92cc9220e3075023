#pragma once
// The release this helper executable is: the version it prints, compares
// updates against and writes when the app confirms an update.
//
// It is fixed when the executable is linked. The definition lives alone in
// HelperRelease.cpp, the library's only object with this symbol, so the
// shipped helper carries the product's version and nothing at run time (no
// argument, setting or environment) can change it. A test executable may be
// linked with an object of its own that defines the same function (the test
// build of a newer release); it then never pulls the library's object, and a
// link that pulled both would fail on the duplicate. Thread-safe; never throws.
#include <string_view>

namespace SentrelKit::HelperRelease {

// "0.4.5" in the product: Brisko::UpdateTrust::version.
std::string_view version();

}  // namespace SentrelKit::HelperRelease
