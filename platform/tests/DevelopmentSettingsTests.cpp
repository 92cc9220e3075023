/*
 * Checks how development settings are read from environment variables, which values are refused,
 * and what a release build still reads. Each test sets variables through a scoped helper and then
 * asks for the setting, so a value has to be picked up at the time of the call. The first two
 * tests skip in a release build, where their settings read as absent.
 */
#include "platform/DevelopmentSettings.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/SystemRoot.h"
#include "platform/tests/ScopedVariable.h"

namespace {

using platform::DevelopmentSetting;

using Variable = platform::testing::ScopedVariable;

}  // namespace

TEST(DevelopmentSettings, ASandboxRootThatCouldBreakOutOfAScriptOrPropertyListIsNoRoot) {
    if (platform::releaseBuild) GTEST_SKIP() << "a release build reads no settings";
    struct Case {
        const char* root;
        bool accepted;
    };
    // Only the plain absolute path passes. A relative path, a line break, a carriage return, an
    // angle bracket or an ampersand each rule a root out, even when the ampersand belongs to an
    // escape such as &amp;.
    for (const auto& c :
         {Case{"/tmp/sandbox", true}, Case{"relative/sandbox", false}, Case{"/tmp/a\nb", false},
          Case{"/tmp/<key>", false}, Case{"/tmp/a>b", false}, Case{"/tmp/a&amp;", false}, Case{"/tmp/a\rb", false}}) {
        Variable root("VELKO_SYSTEM_ROOT", c.root);
        EXPECT_EQ(platform::developmentSetting(DevelopmentSetting::systemRoot).has_value(), c.accepted) << c.root;
        EXPECT_EQ(platform::systemRoot().empty(), !c.accepted) << c.root;
        if (!c.accepted) {
            // With the root refused, system paths come back unchanged instead of gaining a prefix.
            EXPECT_EQ(platform::systemPath("/Library/x"), "/Library/x");
        }
    }
}

TEST(DevelopmentSettings, EachSettingIsReadFromItsOneVariableAtEveryUse) {
    if (platform::releaseBuild) GTEST_SKIP() << "a release build reads no settings";
    {
        Variable origin("VELKO_ANALYTICS_ORIGIN", "http://127.0.0.1:9");
        EXPECT_EQ(platform::developmentSetting(DevelopmentSetting::analyticsOrigin), "http://127.0.0.1:9");
    }
    {
        // A variable that is set but empty counts as no setting.
        Variable empty("VELKO_ANALYTICS_ORIGIN", "");
        EXPECT_EQ(platform::developmentSetting(DevelopmentSetting::analyticsOrigin), std::nullopt);
    }
    EXPECT_EQ(platform::variableName(DevelopmentSetting::teamKeys), "VELKO_TEAM_KEYS");
    EXPECT_TRUE(platform::safeForScriptsAndPropertyLists("/Library/Application Support/VelkoVPN"));
    // The explicit length keeps the NUL and the b; built from the literal alone, the string would
    // end at "a" and the check would never meet the NUL.
    EXPECT_FALSE(platform::safeForScriptsAndPropertyLists(std::string("a\0b", 3)));
}

TEST(DevelopmentSettings, TheAnalyticsSwitchesAreReadInEveryBuildAndNothingElseInARelease) {
    Variable qa("VELKO_ANALYTICS_QA", "1");
    Variable ignore("VELKO_ANALYTICS_IGNORE", "1");
    Variable origin("VELKO_ANALYTICS_ORIGIN", "http://127.0.0.1:9");
    EXPECT_EQ(platform::developmentSetting(DevelopmentSetting::analyticsQa), "1");
    EXPECT_EQ(platform::developmentSetting(DevelopmentSetting::analyticsIgnore), "1");
    EXPECT_EQ(platform::developmentSetting(DevelopmentSetting::analyticsOrigin).has_value(), !platform::releaseBuild);
}
