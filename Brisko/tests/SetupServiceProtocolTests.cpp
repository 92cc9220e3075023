/*
 * Checks the setup service's single remote call, which takes two strings and replies with one
 * optional string, and the socket path derived from the service name.
 */
#include "Brisko/SetupServiceProtocol.h"

#include <gtest/gtest.h>

#include "Brisko/SetupIdentity.h"

using Brisko::SetupServiceProtocol;

TEST(SetupServiceProtocol, OneCallWhoseReplyMayCarryNoString) {
    const auto& interface = SetupServiceProtocol::remoteInterface();
    ASSERT_EQ(interface.methods.size(), 1u);
    const auto& perform = interface.methods.front();
    EXPECT_EQ(perform.selector, "perform:version:withReply:");
    EXPECT_TRUE(platform::conforms(nlohmann::json::array({"install", "0.4.5"}), perform.arguments));
    // Null is refused for an argument although the reply below may hold it.
    EXPECT_FALSE(platform::conforms(nlohmann::json::array({"install", nullptr}), perform.arguments));
    EXPECT_TRUE(platform::conforms(nlohmann::json::array({nullptr}), perform.reply));
    EXPECT_TRUE(platform::conforms(nlohmann::json::array({"installed"}), perform.reply));
    // Even a reply without text must hold one element: null is valid, an empty list is not.
    EXPECT_FALSE(platform::conforms(nlohmann::json::array(), perform.reply));
    // The service listens on a socket named after its launchd service name.
    ::unsetenv("VELKO_SYSTEM_ROOT");
    EXPECT_EQ(platform::xpcSocketPath(Brisko::SetupIdentity::service), "/var/run/xpc/com.velkovpn.desktop.setup");
}
