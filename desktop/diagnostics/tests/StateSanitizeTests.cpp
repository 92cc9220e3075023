#include "desktop/diagnostics/StateSanitize.h"

#include <gtest/gtest.h>

namespace pindle {
namespace {

using nlohmann::json;

TEST(StateSanitizeTests, OnlyListedMembersWithValidValuesAreKept) {
    struct Case {
        json input;
        json expected;
    };
    const Case cases[] = {
        {{{"setupComplete", "true"}, {"autoConnect", "false"}, {"killSwitch", true}, {"helperInstalled", "yes"}},
         {{"autoConnect", false}, {"killSwitch", true}, {"setupComplete", true}}},
        {{{"activeTransport", "VLESS"}, {"protocolMode", "manual"}, {"countryRanges", "2026-1"}}, json::object()},
        {{{"activeTransport", "wireguard"}, {"protocolMode", "auto"}, {"countryRanges", "2026-11"}},
         {{"activeTransport", "wireguard"}, {"countryRanges", "2026-11"}, {"protocolMode", "auto"}}},
        {{{"countryRanges", "2026/11"}, {"osVersion", "macOS 15.1 (24B83)"}}, {{"osVersion", "macOS 15.1 (24B83)"}}},
        {{{"osVersion", "/etc/passwd"}}, json::object()},
        {{{"osVersion", std::string(65, 'a')}}, json::object()},
        {{{"osVersion", ""}}, json::object()},
        {{{"phase", "connected"}, {"setupState", "free text of the host"}, {"error", 3}},
         {{"phase", "connected"}, {"setupState", "unknown"}}},
        {{{"wireguardBackend", "wireguard-nt"}, {"token", "secret"}, {"password", "hunter2"}},
         {{"wireguardBackend", "wireguard-nt"}}},
        {{{"wireguardBackend", "my-backend"}}, {{"wireguardBackend", "unknown"}}},
        {json::array({1}), json::object()},
        {json(), json::object()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_state(c.input, false), c.expected) << c.input.dump();
        EXPECT_EQ(sanitize_state(c.input, true), c.expected) << c.input.dump();
    }
}

TEST(StateSanitizeTests, IdentityOnlyWhenAskedAndAtMostFiveHundredTwelveBytes) {
    json state{{"subject", "sub-1"}, {"username", std::string(512, 'u')}, {"deviceID", ""}};
    EXPECT_EQ(sanitize_state(state, false), json::object());
    EXPECT_EQ(sanitize_state(state, true), state);
    state["username"] = std::string(513, 'u');
    state["deviceID"] = 42;
    EXPECT_EQ(sanitize_state(state, true), (json{{"subject", "sub-1"}}));
}

}  // namespace
}  // namespace pindle
