#include "AnalyticsKX/HostConfiguration.h"

#include <cstdlib>
#include <cstring>

namespace AnalyticsKX {

namespace {

bool isExactlyOne(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace

HostAnalyticsEnvironment HostAnalyticsEnvironment::fromProcess() {
    return {isExactlyOne("VELKO_ANALYTICS_QA"), isExactlyOne("VELKO_ANALYTICS_IGNORE")};
}

AnalyticsConfiguration makeHostConfiguration(const std::filesystem::path& home, std::string_view bundleId,
                                             const std::string& version, HostAnalyticsEnvironment environment) {
    AnalyticsConfiguration configuration;
    configuration.endpoint = productionOrigin();
    configuration.producerKey = environment.testMode ? kTestProducerKey : kProductionProducerKey;
    configuration.project = AnalyticsProject::vpn;
    configuration.environment = environment.testMode ? AnalyticsEnvironment::qa : AnalyticsEnvironment::production;
    configuration.platform = AnalyticsPlatform::macos;
    configuration.release = {version, version, AnalyticsReleaseChannel::stable};
    // 2099-01-01T00:00:00Z.
    configuration.expiresAt = Date{std::chrono::duration_cast<Date::duration>(std::chrono::seconds(4070908800LL))};
    configuration.enabled = !environment.ignore;
    configuration.directory = home / "Library/Application Support" / std::string(bundleId) /
                              (environment.testMode ? "analytics-kx-qa" : "analytics-kx");
    return configuration;
}

}  // namespace AnalyticsKX
