#include "Morvik/tests/AppFixtureFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <variant>

#include "ambrel/Apps.h"

namespace {

namespace fs = std::filesystem;

// A checkout under /tmp (or /var) puts the build folder inside the trees the
// routing rules refuse: the fixtures must still land where an app is taken.
TEST(AppFixtureFolder, AFolderTheRulesTakeWhereverTheBuildFolderLies) {
    for (const fs::path& root : {fs::path(MORVIK_FIXTURE_ROOT), fs::path("/tmp/velko-checkout/build/test/Morvik"),
                                 fs::path("/var/tmp/velko-checkout/build")}) {
        const fs::path folder = Morvik::testing::appFixtureFolder(root);
        EXPECT_TRUE(fs::is_directory(folder)) << root;
        EXPECT_TRUE(std::holds_alternative<std::string>(ambrel::apps::normalize((folder / "Probe.app").string())))
            << root << " gave " << folder;
        fs::remove_all(folder);
    }
}

}  // namespace
