/*
 * Pins down which text the form parser and the switch and fault readers accept and which they
 * refuse. The form cases run from raw text through parseFormFields to singleField. The JSON cases
 * reuse one Switches object, so each refused patch can be compared with the state before it.
 */
#include "standins/services/FormFields.h"

#include <gtest/gtest.h>

#include "standins/services/Switches.h"

namespace {

using velko_services::FormFields;
using velko_services::parseFormFields;

TEST(FormFields, ReadsFieldsAndRefusesMalformedText) {
    EXPECT_EQ(parseFormFields(""), FormFields{});
    // The empty piece between the two ampersands is skipped. In the value, + becomes a space, %2B
    // a plus and %3d, with its lower-case hex digit, an equals sign.
    EXPECT_EQ(parseFormFields("a=1&&b=x+y%2B%3d"), (FormFields{{"a", "1"}, {"b", "x y+="}}));
    EXPECT_EQ(parseFormFields("a="), (FormFields{{"a", ""}}));
    // One malformed field spoils the whole text: "a=1&b" yields nothing, not even a, because b has
    // no equals sign. "=1" fails for its empty name.
    for (const char* bad : {"a", "a=%", "a=%4", "a=%zz", "=1", "a=1&b", "a=%4g"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parseFormFields(bad));
    }
    auto fields = *parseFormFields("code=1&code=2&state=s");
    EXPECT_FALSE(velko_services::singleField(fields, "code"));  // repeated: never one of them
    EXPECT_FALSE(velko_services::singleField(fields, "nonce"));
    EXPECT_EQ(velko_services::singleField(fields, "state"), "s");
}

TEST(FormFields, SwitchesAndFaultsRefuseWhatTheyDoNotKnow) {
    velko_services::Switches switches;
    switches.apply({{"pendingCount", 0}, {"vless", true}});
    EXPECT_EQ(switches.pendingCount, 0);
    EXPECT_TRUE(switches.vless);
    // Six digits in a part are accepted here, while the seven of 1234567.0.0 are refused below.
    switches.apply({{"updateVersion", "10.0.999999"}});
    EXPECT_EQ(switches.updateVersion, "10.0.999999");
    for (const char* bad :
         {R"({"pendingCont":1})", R"({"tokenLifetime":0})", R"({"tokenLifetime":86401})", R"({"vless":"yes"})",
          R"({"accountAccess":"banned"})", R"([])", R"({"deviceLimit":18446744073709551615})",
          R"({"updateVersion":"1.2"})", R"({"updateVersion":"01.2.3"})", R"({"updateVersion":"1.2.3.4"})",
          R"({"updateVersion":"1.2.3/../x"})", R"({"updateVersion":"1234567.0.0"})", R"({"updateVersion":3})"}) {
        SCOPED_TRACE(bad);
        // The snapshot holds the values set above, so a partly applied patch or a reset to
        // defaults would both show up.
        auto before = switches.toJson();
        EXPECT_THROW(switches.apply(nlohmann::json::parse(bad)), std::invalid_argument);
        EXPECT_EQ(switches.toJson(), before);  // nothing of a refused patch is kept
    }
    auto fault = velko_services::Fault::fromJson(
        nlohmann::json::parse(R"({"operation":"postOidcToken","grantType":"refresh_token","body":{"error":"x"}})"));
    // The body was given as a JSON object, so it is kept as that object's compact text.
    EXPECT_EQ(fault.body, R"({"error":"x"})");
    EXPECT_FALSE(fault.times);
    // These sit just outside a rule: status starts at 100 and times at 1, so 99 and 0 are refused.
    for (const char* bad : {R"({})", R"({"operation":"x","kind":"explode"})", R"({"operation":"x","status":99})",
                            R"({"operation":"x","times":0})"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(velko_services::Fault::fromJson(nlohmann::json::parse(bad)), std::invalid_argument);
    }
}

}  // namespace
