#pragma once
// The analytics configuration the host library builds for itself: built-in
// service values, switched by two environment variables that are read once
// when the client is built.
//   VELKO_ANALYTICS_QA=1      test environment: the test producer key,
//                             environment "qa" and the folder "analytics-kx-qa"
//   VELKO_ANALYTICS_IGNORE=1  collection off (the folder stays the normal one)
// Any other value, "true" and "01" included, leaves the default.
#include <filesystem>
#include <string>
#include <string_view>

#include "AnalyticsKX/Configuration.h"

namespace AnalyticsKX {

inline constexpr const char* kProductionProducerKey = "velko_desktop_production_2025";
inline constexpr const char* kTestProducerKey = "velko_desktop_qa_key_2025_01";

struct HostAnalyticsEnvironment {
    bool testMode = false;
    bool ignore = false;

    static HostAnalyticsEnvironment fromProcess();
};

// `home` is the user's home folder, `bundleId` the app's bundle identifier and
// `version` its release version (used as version and build).
AnalyticsConfiguration makeHostConfiguration(
    const std::filesystem::path& home, std::string_view bundleId, const std::string& version,
    HostAnalyticsEnvironment environment = HostAnalyticsEnvironment::fromProcess());

}  // namespace AnalyticsKX
