/*
 * Pins the remote interface that SessionProtectionControl declares: its selectors, the shape of
 * its replies and the widths of its arguments. No call is sent; sample JSON argument lists are
 * checked against the declared types with platform::conforms.
 */
#include "Brisko/SessionProtectionControl.h"

#include <gtest/gtest.h>

using Brisko::SessionProtectionControl;
using platform::XpcType;

TEST(SessionProtectionControl, DeclaresTheNineGuardCallsInOrder) {
    const auto& interface = SessionProtectionControl::remoteInterface();
    std::vector<std::string> selectors;
    for (const auto& method : interface.methods) selectors.emplace_back(method.selector);
    // Comparing whole vectors fixes the order as well as the names, so adding, moving or renaming
    // a method fails here.
    EXPECT_EQ(
        selectors,
        (std::vector<std::string>{
            "prepare:source:endpoint:port:reply:", "prepareTransport:source:endpoint:port:proto:reply:",
            "transportPorts:reply:", "healthyWithReply:", "closeGateWithReply:", "grant:proto:local:peer:port:reply:",
            "revoke:reply:", "capture:reply:", "releaseBootGateWithReply:"}));
    for (const auto& method : interface.methods) {
        // Only revoke's reply is empty; every other reply is one Boolean.
        if (method.selector == "revoke:reply:") {
            EXPECT_TRUE(method.reply.empty());
        } else {
            EXPECT_EQ(method.reply, std::vector<XpcType>{XpcType::boolean}) << method.selector;
        }
    }
}

TEST(SessionProtectionControl, ArgumentsHoldTheirFixedWidths) {
    const auto& interface = SessionProtectionControl::remoteInterface();
    const auto* prepare = interface.find("prepareTransport:source:endpoint:port:proto:reply:");
    ASSERT_NE(prepare, nullptr);
    // An IPv4 source, an IPv6 endpoint, port 443 and TCP.
    EXPECT_TRUE(platform::conforms(nlohmann::json::array({7, "CgAAAQ==", "/QAAAAAAAAAAAAAAAAAAAQ==", 443, 6}),
                                   prepare->arguments));
    // 65536 is one more than 16 bits can hold, so the port alone spoils this list; below, 256 does
    // the same for the 8-bit protocol.
    EXPECT_FALSE(platform::conforms(nlohmann::json::array({7, "CgAAAQ==", "CgAAAQ==", 65536, 6}), prepare->arguments));
    EXPECT_FALSE(platform::conforms(nlohmann::json::array({7, "CgAAAQ==", "CgAAAQ==", 443, 256}), prepare->arguments));
    const auto* grant = interface.find("grant:proto:local:peer:port:reply:");
    ASSERT_NE(grant, nullptr);
    // 4294967295 is the largest unsigned 32-bit value, so this argument must not be declared
    // signed or narrower.
    EXPECT_TRUE(platform::conforms(
        nlohmann::json::array({"0F8FAD5B-D9CB-469F-A165-70867728950E", 17, 5353, 4294967295u, 53}), grant->arguments));
    const auto* ports = interface.find("transportPorts:reply:");
    ASSERT_NE(ports, nullptr);
    // The outer array is the argument list and the inner one its single argument: an empty port
    // list is valid, a negative port is not.
    EXPECT_TRUE(platform::conforms(nlohmann::json::array({nlohmann::json::array()}), ports->arguments));
    EXPECT_FALSE(platform::conforms(nlohmann::json::array({nlohmann::json::array({-1})}), ports->arguments));
}
