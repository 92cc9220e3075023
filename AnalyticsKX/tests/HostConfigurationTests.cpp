/*
 * Runs makeHostConfiguration under combinations of two environment variables and compares the
 * resulting folder, environment, key length and enabled flag. The variables belong to the whole
 * process, so each row sets or clears both before the call.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "AnalyticsKX/HostConfiguration.h"

using namespace AnalyticsKX;

TEST(AnalyticsHostConfiguration, EnvironmentSwitches) {
    // Only the exact text "1" switches something on; "true", "01" and "yes" act like an unset
    // variable. The two switches are independent, as the row with both shows.
    struct Case {
        const char* qa;
        const char* ignore;
        bool testMode;
        bool enabled;
    } cases[] = {
        {nullptr, nullptr, false, true}, {"1", nullptr, true, true},   {"true", nullptr, false, true},
        {"01", nullptr, false, true},    {nullptr, "1", false, false}, {"1", "1", true, false},
        {nullptr, "yes", false, true},
    };
    for (const auto& c : cases) {
        c.qa ? setenv("VELKO_ANALYTICS_QA", c.qa, 1) : unsetenv("VELKO_ANALYTICS_QA");
        c.ignore ? setenv("VELKO_ANALYTICS_IGNORE", c.ignore, 1) : unsetenv("VELKO_ANALYTICS_IGNORE");
        auto configuration = makeHostConfiguration("/home/u", "com.velkovpn.desktop", "1.4.0");
        EXPECT_EQ(configuration.directory,
                  std::filesystem::path(c.testMode
                                            ? "/home/u/Library/Application Support/com.velkovpn.desktop/analytics-kx-qa"
                                            : "/home/u/Library/Application Support/com.velkovpn.desktop/analytics-kx"));
        EXPECT_EQ(configuration.environment, c.testMode ? AnalyticsEnvironment::qa : AnalyticsEnvironment::production);
        EXPECT_EQ(configuration.producerKey.size(), c.testMode ? 28u : 29u);
        EXPECT_EQ(configuration.enabled, c.enabled);
        EXPECT_TRUE(configuration.isValid());
        EXPECT_EQ(configuration.release, (AnalyticsRelease{"1.4.0", "1.4.0", AnalyticsReleaseChannel::stable}));
    }
    // Without this the last row would leave "yes" behind for later tests in the same process.
    unsetenv("VELKO_ANALYTICS_QA");
    unsetenv("VELKO_ANALYTICS_IGNORE");
}
