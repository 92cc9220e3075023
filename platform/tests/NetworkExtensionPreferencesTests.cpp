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
    std::filesystem::path folder = root / "Library/Preferences/com.velkovpn.desktop.networkextension";
    void SetUp() override { ::setenv("VELKO_SYSTEM_ROOT", root.path().c_str(), 1); }
    void TearDown() override { ::unsetenv("VELKO_SYSTEM_ROOT"); }
};

TEST_F(Store, SavesPrivatelyAndReadsBackWhatWasSaved) {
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
    ASSERT_EQ(::stat((folder / "filter.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    auto first = Preferences::saveProxy({.localizedDescription = "one"});
    auto second = Preferences::saveProxy({.localizedDescription = "two"});
    EXPECT_FALSE(first.identifier.empty());
    first.enabled = true;
    Preferences::saveProxy(first);
    auto all = Preferences::loadAllProxies();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], first);
    EXPECT_EQ(all[1], second);
    Preferences::removeProxy(first.identifier);
    Preferences::removeProxy("unknown");
    EXPECT_EQ(Preferences::loadAllProxies(), std::vector<platform::TransparentProxyConfiguration>{second});
}

TEST_F(Store, AMalformedDocumentFailsEveryCallAndIsNeverOverwritten) {
    std::filesystem::create_directories(folder);
    for (const std::string& bad :
         std::vector<std::string>{"{", "[1]", "{\"configurations\":[{\"enabled\":true}]}", std::string(2 << 20, ' ')}) {
        std::ofstream(folder / "proxies.json", std::ios::trunc) << bad;
        EXPECT_THROW(Preferences::loadAllProxies(), platform::NetworkExtensionError);
        EXPECT_THROW(Preferences::saveProxy({}), platform::NetworkExtensionError);
        EXPECT_EQ(platform::readFile(folder / "proxies.json", 4 << 20), bad);
    }
    std::ofstream(folder / "filter.json") << "[]";
    EXPECT_THROW(Preferences::loadFilter(), platform::NetworkExtensionError);
}

}  // namespace
