/*
 * Gives the tests their common ground: times built from seconds, a configuration whose files lie
 * in a test's own folder, and a row count for a queue table. Tests change single fields of the
 * configuration to reach their cases.
 */
#pragma once
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "AnalyticsKX/Configuration.h"
#include "AnalyticsKX/EventQueue.h"
#include "platform/tests/TempFolder.h"

namespace AnalyticsKX::testing {

using platform::testing::TempFolder;

// Goes through whole microseconds: 1.5 becomes 1,500,000 of them, and anything finer is cut off.
inline Date at(double secondsSince1970) {
    return Date{std::chrono::duration_cast<Date::duration>(
        std::chrono::microseconds(static_cast<long long>(secondsSince1970 * 1e6)))};
}

// 2025-03-01T12:00:00Z, a fixed "now" for journal tests.
inline Date baseTime() { return at(1740830400); }

inline AnalyticsConfiguration testConfiguration(const std::filesystem::path& folder) {
    AnalyticsConfiguration configuration;
    configuration.endpoint = "https://127.0.0.1:9";
    configuration.producerKey = "velko_desktop_test_key_0001";
    configuration.project = AnalyticsProject::vpn;
    configuration.environment = AnalyticsEnvironment::qa;
    configuration.platform = AnalyticsPlatform::macos;
    configuration.release = {"1.2.3", "123", AnalyticsReleaseChannel::stable};
    // 2099-01-01T00:00:00Z, long after baseTime.
    configuration.expiresAt = at(4070908800);
    configuration.enabled = true;
    configuration.directory = folder / "analytics-kx";
    return configuration;
}

// The table name becomes part of the SQL text, so pass a fixed name.
inline long long countRows(EventQueue& queue, const char* table) {
    return parseCount(queue.database().query(std::string("SELECT count(*) FROM ") + table));
}

}  // namespace AnalyticsKX::testing
