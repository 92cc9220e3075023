/*
 * Tests how the filter and proxy configurations are stored, against a temporary root that
 * VELKO_SYSTEM_ROOT names for the length of each test. The first test saves, reloads, updates and
 * removes configurations and checks the permissions of what was written. The second plants
 * malformed documents and expects NetworkExtensionError from the calls that meet them, with the
 * proxies file left as it was.
 */
#include "platform/NetworkExtensionPreferences.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "platform/AtomicFile.h"
#include "platform/tests/TempFolder.h"

namespace {

namespace Preferences = platform::NetworkExtensionPreferences;

struct Store : ::testing::Test {
    platform::testing::TempFolder root;
    // Built from root, so it has to be declared after it: members are initialized in order of
    // declaration.
    std::filesystem::path folder = root / "Library/Preferences/com.velkovpn.desktop.networkextension";
    void SetUp() override { ::setenv("VELKO_SYSTEM_ROOT", root.path().c_str(), 1); }
    void TearDown() override { ::unsetenv("VELKO_SYSTEM_ROOT"); }
};

// The proxies are private to the app's user; the content filter, which the
// kill switch follows, is readable by all and lies in a folder of its own,
// so that the folder's owner (root, who alone saves it) is its only writer.
TEST_F(Store, SavesAndReadsBackWhatWasSaved) {
    // Before the first save, a missing document reads as no filter and no proxies, not as an
    // error.
    EXPECT_FALSE(Preferences::loadFilter());
    EXPECT_TRUE(Preferences::loadAllProxies().empty());
    platform::FilterConfiguration filter{
        .providerConfiguration =
            platform::FilterProviderConfiguration{.filterPackets = true, .filterPacketProviderBundleIdentifier = "x"},
        .localizedDescription = "d",
        .enabled = true};
    Preferences::saveFilter(filter);
    EXPECT_EQ(Preferences::loadFilter(), filter);
    struct stat info {};
    EXPECT_EQ(Preferences::filterFile(),
              root / "Library/Preferences/com.velkovpn.desktop.networkextension.filter/filter.json");
    ASSERT_EQ(::stat(Preferences::filterFile().c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also holds, leaving only the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat(Preferences::filterFile().parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);

    auto first = Preferences::saveProxy({.localizedDescription = "one"});
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    auto second = Preferences::saveProxy({.localizedDescription = "two"});
    EXPECT_FALSE(first.identifier.empty());
    first.enabled = true;
    // first now carries the identifier that the earlier save returned, so this replaces its entry:
    // the list still has two, in the same order.
    Preferences::saveProxy(first);
    auto all = Preferences::loadAllProxies();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], first);
    EXPECT_EQ(all[1], second);
    Preferences::removeProxy(first.identifier);
    // Removing an identifier that isn't stored neither throws nor disturbs the remaining proxy.
    Preferences::removeProxy("unknown");
    EXPECT_EQ(Preferences::loadAllProxies(), std::vector<platform::TransparentProxyConfiguration>{second});
}

TEST_F(Store, AMalformedDocumentFailsEveryCallAndIsNeverOverwritten) {
    std::filesystem::create_directories(folder);
    // In turn: unfinished JSON, an array at the top level, a configuration with nothing but
    // enabled, and 2 << 20 = 2,097,152 spaces with no value in them.
    for (const std::string& bad :
         std::vector<std::string>{"{", "[1]", "{\"configurations\":[{\"enabled\":true}]}", std::string(2 << 20, ' ')}) {
        // The unnamed stream closes at the end of this statement, so the whole text is on disk
        // before the load.
        std::ofstream(folder / "proxies.json", std::ios::trunc) << bad;
        EXPECT_THROW(Preferences::loadAllProxies(), platform::NetworkExtensionError);
        EXPECT_THROW(Preferences::saveProxy({}), platform::NetworkExtensionError);
        // A failed save must leave the old bytes in place, not start a fresh list over them.
        EXPECT_EQ(platform::readFile(folder / "proxies.json", 4 << 20), bad);
    }
    std::filesystem::create_directories(Preferences::filterFile().parent_path());
    // Well-formed JSON, but an array, is refused too and not taken for a missing filter.
    std::ofstream(Preferences::filterFile()) << "[]";
    EXPECT_THROW(Preferences::loadFilter(), platform::NetworkExtensionError);
}

}  // namespace
