/*
 * Checks that the brand constants agree with one another: versions, paths, tunnel addresses,
 * texts, feeds and the update key. Many expectations rebuild a value from its parts, so changing
 * one constant means changing those derived from it as well. The ordinary tests accept whichever
 * origin the process was started with, while the last one, left out when VELKO_RELEASE is defined,
 * tries overrides in child processes.
 */
#include "Brisko/Brand.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "Brisko/VPNIPAddress.h"
#include "platform/SystemRoot.h"

namespace Brand = Brisko::Brand;
namespace UpdateTrust = Brisko::UpdateTrust;

TEST(Brand, VersionsAgree) { EXPECT_EQ(Brand::version, UpdateTrust::version); }

// Each path function must return its literal passed through platform::systemPath. A function that
// returned the bare literal would go unnoticed while the root is empty, and fail once one is set.
TEST(Brand, SystemPathsGoThroughTheSandboxRoot) {
    const std::pair<std::filesystem::path, std::string_view> paths[] = {
        {Brand::appPath(), Brand::literal::appPath},
        {Brand::helperBase(), Brand::literal::helperBase},
        {Brand::helperInstall(), Brand::literal::helperInstall},
        {Brand::stateDirectory(), Brand::literal::stateDirectory},
        {Brand::runtimeDirectory(), Brand::literal::runtimeDirectory},
        {Brand::helperSocket(), Brand::literal::helperSocket},
        {Brand::daemonPath(), Brand::literal::daemonPath},
        {Brand::updateDaemonPath(), Brand::literal::updateDaemonPath},
        {Brand::removalDaemonPath(), Brand::literal::removalDaemonPath},
        {Brand::cliPath(), Brand::literal::cliPath},
    };
    const std::string root = platform::systemRoot().string();
    for (const auto& [mapped, literal] : paths) {
        EXPECT_EQ(mapped, platform::systemPath(literal));
        EXPECT_TRUE(mapped.string().ends_with(literal)) << mapped;
        if (!root.empty()) {
            EXPECT_TRUE(mapped.string().starts_with(root)) << mapped;
        }
    }
    // The socket must lie under the runtime directory and the installed helper under the helper
    // base; these are compared as literals, so the root plays no part.
    EXPECT_TRUE(std::string_view(Brand::literal::helperSocket).starts_with(Brand::literal::runtimeDirectory));
    EXPECT_TRUE(std::string_view(Brand::literal::helperInstall).starts_with(Brand::literal::helperBase));
}

TEST(Brand, TunnelAddressesLieInTheTunnelNetworks) {
    // The tunnel addresses carry a prefix length, which is cut off before parsing; the DNS
    // addresses below are plain and parse directly.
    auto address = [](std::string_view cidr) { return *Brisko::VPNIPAddress::parse(cidr.substr(0, cidr.find('/'))); };
    EXPECT_TRUE(address(Brand::networkTunnelIPv4).isInSubnet(Brand::networkTunnelNetworkIPv4));
    EXPECT_TRUE(address(Brand::networkTunnelIPv6).isInSubnet(Brand::networkTunnelNetworkIPv6));
    EXPECT_TRUE(Brisko::VPNIPAddress::parse(Brand::networkDnsIPv4)->isInSubnet(Brand::networkTunnelNetworkIPv4));
    EXPECT_TRUE(Brisko::VPNIPAddress::parse(Brand::networkDnsIPv6)->isInSubnet(Brand::networkTunnelNetworkIPv6));
}

TEST(Brand, ComposedTexts) {
    EXPECT_EQ(Brand::cliPathBlock,
              "\n# >>> Велко VPN CLI\nexport PATH=\"$HOME/.local/bin:$PATH\"\n# <<< Велко VPN CLI\n");
    // The block opens with a newline, so the marker is looked for from the second character.
    EXPECT_TRUE(Brand::cliPathBlock.substr(1).starts_with(Brand::cliPathMarker));
    const std::string_view help = Brand::textKestrowLocalKestrowControlForMacos;
    // Twelve newlines with none at the end make thirteen lines; adding or removing a help line
    // means changing this count.
    EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 12);
    EXPECT_NE(help.back(), '\n');
    EXPECT_EQ(Brand::windowsPipe, "\\\\.\\pipe\\VelkoVPN.v1");
    // The {sid} placeholder is expected to be still unfilled in this constant.
    EXPECT_EQ(Brand::textPipeKestrowAgentV1Sid, "\\\\.\\pipe\\VelkoVPN.agent.v1.{sid}");
}

TEST(Brand, OriginsAndFeeds) {
    const std::string& origin = Brand::websiteOrigin();
    EXPECT_TRUE(origin.starts_with("https://") || origin.starts_with("http://")) << origin;
    EXPECT_FALSE(origin.ends_with("/"));
    // Scheme plus host must give back the whole origin, so the host has to include the port when
    // the origin has one.
    EXPECT_EQ(origin, (origin.starts_with("https://") ? "https://" : "http://") + Brand::websiteHost());
    EXPECT_EQ(Brand::textBillingURL(), origin + "/billing");
    EXPECT_TRUE(UpdateTrust::downloadPrefix().ends_with("/releases/velkovpn/updates/"));
    EXPECT_EQ(Brand::downloadPrefix(), UpdateTrust::downloadPrefix());
    EXPECT_EQ(Brand::macosFeed(), UpdateTrust::downloadPrefix() + "stable/macos.json");
    EXPECT_EQ(Brand::windowsFeed(), UpdateTrust::downloadPrefix() + "stable/windows.json");
    EXPECT_EQ(Brand::textWindowsArm64FeedURL(), UpdateTrust::downloadPrefix() + "stable/windows-arm64.json");
    EXPECT_EQ(UpdateTrust::feedURL(), Brand::macosFeed());
}

TEST(Brand, UpdateKeyIsThirtyTwoBytesOfBase64) {
    const std::string& key = UpdateTrust::publicKey();
    // 32 bytes fill ten groups of three with two bytes left over, hence eleven groups of four
    // characters, 44 in all, the last being one "=". The size is asserted because the decoder
    // below reads exactly 44 characters.
    ASSERT_EQ(key.size(), 44u);
    EXPECT_EQ(key.back(), '=');
    // EVP_DecodeBlock writes three bytes for every four characters and counts padding as a zero
    // byte, so the buffer needs 33 bytes, not 32.
    unsigned char decoded[33];
    EXPECT_EQ(EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(key.data()), 44), 33);  // 32 + padding
    EXPECT_EQ(Brand::publicKey(), key);
}

#ifndef VELKO_RELEASE
// The origins are read once per process, so each override is tried in a
// child process of its own.
TEST(BrandDeathTest, DevelopmentOriginOverrides) {
    // In this style the child runs the test binary afresh instead of continuing a fork, so it does
    // not inherit an origin that an earlier test has already read.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* value;
        bool accepted;
    };
    // Plain http passes for localhost, [::1] and 127.x.x.x addresses, but not for a name that
    // merely begins like one, such as 127.0.0.1.example.net. A path, even a lone slash, a user
    // part, an empty host or a port above 65535 is refused.
    const Case cases[] = {
        {"https://updates.example.net", true},
        {"https://updates.example.net:8443", true},
        {"http://127.0.0.1:8080", true},
        {"http://localhost:9000", true},
        {"http://[::1]:9000", true},
        {"https://[2001:db8::1]", true},
        {"http://updates.example.net", false},  // plain http only towards this machine
        {"http://10.0.0.1:8080", false},
        {"http://127.0.0.1.example.net", false},
        {"http://127.1.2.3:80", true},
        {"https://updates.example.net/", false},
        {"https://updates.example.net/path", false},
        {"https://updates.example.net:99999", false},
        {"https://", false},
        {"ftp://updates.example.net", false},
        {"https://user@updates.example.net", false},
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                setenv("VELKO_UPDATE_ORIGIN", c.value, 1);
                try {
                    // Exit code 0 means the override shows up in the feed address, 1 that it was
                    // refused, and 2 that it was ignored without an error. Code 2 matches neither
                    // expectation, so a silently dropped override fails the test.
                    const bool same = UpdateTrust::feedURL().starts_with(std::string(c.value) + "/releases/");
                    std::_Exit(same ? 0 : 2);
                } catch (const std::invalid_argument&) {
                    std::_Exit(1);
                }
            },
            ::testing::ExitedWithCode(c.accepted ? 0 : 1), "")
            << c.value;
    }
}
#endif
