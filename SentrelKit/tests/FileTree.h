#pragma once
// What the update tests compare an installed tree by, before an update and
// after its roll-back: every entry below a folder with its mode, and a
// regular file's SHA-256. Links are not followed (a link's own mode counts),
// so a link put in place of a file shows. Reads each file whole: for test
// bundles, not release-sized ones. Throws what std::filesystem throws for a
// folder that is not there; any thread, while nothing else changes the tree.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "SentrelKit/tests/SignedUpdateFixture.h"
#include "SentrelKit/tests/SystemTestSupport.h"

namespace SentrelKit::testing {

inline std::map<std::string, std::string> tree(const std::filesystem::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& item : std::filesystem::recursive_directory_iterator(folder)) {
        struct stat st {};
        ::lstat(item.path().c_str(), &st);
        out[item.path().lexically_relative(folder).string()] =
            std::to_string(st.st_mode) + " " + (S_ISREG(st.st_mode) ? sha256Hex(slurp(item.path())) : "");
    }
    return out;
}

}  // namespace SentrelKit::testing
