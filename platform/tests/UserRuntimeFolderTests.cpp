/*
 * Checks when userRuntimeFolder accepts the folder named after a user's id inside a given base.
 * Each case in a table puts that folder into one state on disk, and the loop gives every case a
 * fresh base before asking. It asks twice, the second time with XDG_RUNTIME_DIR naming another
 * well-formed folder, and both answers must match the table.
 */
#include "platform/UserRuntimeFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/tests/ScopedVariable.h"
#include "platform/tests/TempFolder.h"

namespace {

namespace fs = std::filesystem;

TEST(UserRuntimeFolder, OnlyWhatLogindMakesForTheUserCountsWhateverTheEnvironmentSays) {
    const uid_t user = ::geteuid();
    // prepare gets a base that exists and a folder path that does not yet; found says whether the
    // result must be accepted.
    struct Case {
        const char* name;
        std::function<void(const fs::path& base, const fs::path& folder)> prepare;
        bool found;
        bool needsRoot = false;
    };
    // The rejected states depart from the first one in a single way each, for example 0750 lets
    // the group in and 0500 takes away the owner's writing.
    const std::vector<Case> cases{
        {"logind's folder", [](const fs::path&, const fs::path& folder) { ::mkdir(folder.c_str(), 0700); }, true},
        {"none", [](const fs::path&, const fs::path&) {}, false},
        {"open to the group", [](const fs::path&, const fs::path& folder) { ::mkdir(folder.c_str(), 0750); }, false},
        {"not writable",
         [](const fs::path&, const fs::path& folder) {
             ::mkdir(folder.c_str(), 0700);
             ::chmod(folder.c_str(), 0500);
         },
         false},
        {"a link to a good folder",
         [](const fs::path& base, const fs::path& folder) {
             ::mkdir((base / "real").c_str(), 0700);
             // The link's target would pass by itself, so only a check that does not follow links
             // can tell the two apart.
             fs::create_directory_symlink(base / "real", folder);
         },
         false},
        {"a file", [](const fs::path&, const fs::path& folder) { std::ofstream(folder) << "x"; }, false},
        {"in a base anyone can change",
         [](const fs::path& base, const fs::path& folder) {
             ::chmod(base.c_str(), 0777);
             ::mkdir(folder.c_str(), 0700);
         },
         false},
        {"another user's",
         [](const fs::path&, const fs::path& folder) {
             ::mkdir(folder.c_str(), 0700);
             // Stops the run if the owner did not change, because the folder would then still be
             // the user's own and the case would test nothing.
             if (::chown(folder.c_str(), ::geteuid() + 4242, ::geteuid() + 4242) != 0) std::abort();
         },
         false, true},
    };
    for (const auto& c : cases) {
        // Giving a folder to another user takes root.
        if (c.needsRoot && user != 0) continue;
        platform::testing::TempFolder temp;
        const fs::path base = temp.path() / "user";
        // The umask affects the mode here, so the chmod that follows sets exactly 0755.
        fs::create_directory(base);
        ::chmod(base.c_str(), 0755);
        const fs::path folder = base / std::to_string(user);
        c.prepare(base, folder);
        // A trustworthy folder in the environment changes nothing either way.
        const fs::path elsewhere = temp.path() / "elsewhere";
        ::mkdir(elsewhere.c_str(), 0700);
        for (bool variable : {false, true}) {
            // Filled only on the second pass, and destroyed at the end of that pass.
            std::optional<platform::testing::ScopedVariable> set;
            if (variable) set.emplace("XDG_RUNTIME_DIR", elsewhere.c_str());
            auto found = platform::userRuntimeFolder(user, base);
            EXPECT_EQ(found.has_value(), c.found) << c.name << " " << variable;
            if (found) EXPECT_EQ(*found, folder) << c.name;
        }
    }
    // A relative base gives nothing, as its meaning would depend on the working directory.
    EXPECT_FALSE(platform::userRuntimeFolder(user, "run/user"));
}

}  // namespace
