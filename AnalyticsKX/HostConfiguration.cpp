/*
 * Turns two development settings and the host's home folder, bundle id and version into a complete
 * configuration. The test flag picks the key, environment and folder together, while the ignore
 * flag only clears enabled.
 */
#include "AnalyticsKX/HostConfiguration.h"

#include "platform/DevelopmentSettings.h"

namespace AnalyticsKX {

namespace {

bool isExactlyOne(platform::DevelopmentSetting setting) { return platform::developmentSetting(setting) == "1"; }

}  // namespace

HostAnalyticsEnvironment HostAnalyticsEnvironment::fromProcess() {
    return {isExactlyOne(platform::DevelopmentSetting::analyticsQa),
            isExactlyOne(platform::DevelopmentSetting::analyticsIgnore)};
}

AnalyticsConfiguration makeHostConfiguration(const std::filesystem::path& home, std::string_view bundleId,
                                             const std::string& version, HostAnalyticsEnvironment environment) {
    AnalyticsConfiguration configuration;
    configuration.endpoint = productionOrigin();
    configuration.producerKey = environment.testMode ? kTestProducerKey : kProductionProducerKey;
    configuration.project = AnalyticsProject::vpn;
    configuration.environment = environment.testMode ? AnalyticsEnvironment::qa : AnalyticsEnvironment::production;
    configuration.platform = AnalyticsPlatform::macos;
    // In nanoseconds this is about 4.07e18, which still fits a signed 64-bit count, whose limit is
    // about 9.22e18.
    configuration.release = {version, version, AnalyticsReleaseChannel::stable};
    // 2099-01-01T00:00:00Z.
    configuration.expiresAt = Date{std::chrono::duration_cast<Date::duration>(std::chrono::seconds(4070908800LL))};
    configuration.enabled = !environment.ignore;
    // Separate folders keep test events out of the production journal, so switching modes never
    // uploads one set under the other's key.
    configuration.directory = home / "Library/Application Support" / std::string(bundleId) /
                              (environment.testMode ? "analytics-kx-qa" : "analytics-kx");
    return configuration;
}

}  // namespace AnalyticsKX
