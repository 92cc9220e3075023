#include "desktop/diagnostics/Sanitize.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pindle::logs {
namespace {

using nlohmann::json;

constexpr std::uint64_t now = 1'700'000'000'000;
constexpr std::uint64_t window = 259'200'000;

std::string line(std::uint64_t time, const std::string& extra = "") {
    return R"({"schemaVersion":2,"timestampMs":)" + std::to_string(time) + R"(,"event":"heartbeat")" + extra + "}";
}

// A record line padded with an ignored member to exactly size bytes.
std::string line_of_size(std::size_t size, std::uint64_t time = now) {
    std::string head = line(time, R"(,"pad":")");
    return head.substr(0, head.size() - 1) + std::string(size - head.size() - 1, 'x') + "\"}";
}

TEST(SanitizeTests, EmptyAndOrdinaryTexts) {
    auto empty = sanitize("", now, window);
    EXPECT_EQ(empty.text, "");
    EXPECT_FALSE(empty.truncated);

    auto two = sanitize(line(now - 2) + "\n" + line(now - 1) + "\n", now, window);
    EXPECT_EQ(two.text, R"({"event":"heartbeat","schemaVersion":2,"timestampMs":1699999999998})"
                        "\n"
                        R"({"event":"heartbeat","schemaVersion":2,"timestampMs":1699999999999})"
                        "\n");
    EXPECT_FALSE(two.truncated);
    // A last line without a line feed counts; a carriage return before one is dropped.
    EXPECT_EQ(sanitize(line(now) + "\r\n" + line(now), now, window).text.size(), two.text.size());
}

TEST(SanitizeTests, WhatSetsTruncatedAndWhatDoesNot) {
    struct Case {
        std::string text;
        bool truncated;
        std::size_t kept;
    };
    for (const auto& c : std::vector<Case>{
             {line(now) + "\n\n" + line(now) + "\n", true, 2},  // an empty line between records
             {line(now) + "\nnot json\n", true, 1},             // not JSON
             {line(now) + " " + line(now) + "\n", true, 0},     // two values on a line
             {R"({"schemaVersion":3,"timestampMs":1,"event":"heartbeat"})", true, 0},
             {line(now + 1), true, 0},            // from the future
             {line(now - window - 1), false, 0},  // too old: dropped quietly
             {line(now - window), false, 1},
             {line_of_size(4096), false, 1},
             {line_of_size(4097), true, 0},
             {"\xff\xfe" + line(now), true, 0},
         }) {
        auto result = sanitize(c.text, now, window);
        EXPECT_EQ(result.truncated, c.truncated) << c.text.substr(0, 80);
        EXPECT_EQ(std::count(result.text.begin(), result.text.end(), '\n'), static_cast<long>(c.kept))
            << c.text.substr(0, 80);
    }
}

// The product writes while the export reads: a record dated after the
// export's moment but before the text was read is left out, not a fault.
TEST(SanitizeTests, RecordsWrittenWhileTheExportReadsAreLeftOutQuietly) {
    const std::string text = line(now - 1) + "\n" + line(now + 400) + "\n";
    auto read_later = sanitize(text, now, window, now + 500);
    EXPECT_FALSE(read_later.truncated);
    EXPECT_EQ(read_later.text, sanitize(line(now - 1), now, window).text);
    // Dated after the reading too: from the future.
    EXPECT_TRUE(sanitize(text, now, window, now + 399).truncated);
}

TEST(SanitizeTests, TheTwoMebibyteBudgetKeepsTheNewest) {
    // The 32-digit identifier comes out with hyphens, so the kept form is
    // longer than the input and the budget, not the input's size, decides.
    auto input = [](std::uint64_t time) {
        return line(time, R"(,"traceID":"0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d")") + "\n";
    };
    auto kept_line = sanitize(input(now), now, window).text;
    std::size_t count = 2'097'152 / kept_line.size() + 1;
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += input(now - count + i);
    ASSERT_LE(text.size(), 2'097'152u);
    auto result = sanitize(text, now, window);
    EXPECT_TRUE(result.truncated);
    EXPECT_LE(result.text.size(), 2'097'152u);
    EXPECT_EQ(std::count(result.text.begin(), result.text.end(), '\n'), static_cast<long>(count - 1));
    // The oldest record is the one left out.
    EXPECT_EQ(result.text.find(std::to_string(now - count) + ","), std::string::npos);
    EXPECT_NE(result.text.find(std::to_string(now - 1) + ","), std::string::npos);

    // One line fewer fits.
    auto fits = sanitize(text.substr(text.find('\n') + 1), now, window);
    EXPECT_FALSE(fits.truncated);
    EXPECT_EQ(fits.text, result.text);

    // A text over 2 MiB is truncated even when what is kept fits.
    std::string padded;
    for (int i = 0; i < 600; ++i) padded += line_of_size(4000) + "\n";
    auto shrunk = sanitize(padded, now, window);
    EXPECT_EQ(std::count(shrunk.text.begin(), shrunk.text.end(), '\n'), 600);
    EXPECT_TRUE(shrunk.truncated);
}

TEST(SanitizeTests, SecretsInEveryFieldNeverReachTheOutput) {
    const std::string secret = "hunter2-/Users/alice/token=abc@example.com";
    json record{{"schemaVersion", 1}, {"timestampMs", now}, {"event", "stateChanged"}};
    for (const char* key :
         {"action",      "phase",     "code",      "field",     "stage",   "outcome", "backend",   "operationId",
          "operationID", "traceID",   "session",   "runID",     "probeId", "probeID", "component", "version",
          "asset",       "message",   "error",     "host",      "path",    "line",    "column",    "desiredConnected",
          "value",       "processID", "processId", "durationMs"}) {
        record[key] = secret;
    }
    record["nested"] = {{"secret", secret}};
    record["list"] = {secret};
    json envelope{{"record", record},  {"component", secret}, {"version", secret},
                  {"session", secret}, {"message", secret},   {"processID", secret}};
    for (const auto& text : {record.dump(), envelope.dump()}) {
        auto result = sanitize(text + "\n", now, window);
        ASSERT_FALSE(result.text.empty());
        EXPECT_EQ(result.text.find("hunter2"), std::string::npos) << result.text;
        EXPECT_EQ(result.text.find("alice"), std::string::npos);
        EXPECT_EQ(result.text.find("example"), std::string::npos);
    }
}

TEST(SanitizeTests, AtMostTheNewestHundredThousandLinesAreLookedAt) {
    std::string text;
    text.reserve(120'000 * 10);
    text += line(now - 1) + "\n";  // the oldest, past the limit
    for (int i = 0; i < 100'000; ++i) text += "x\n";
    auto result = sanitize(text, now, window);
    EXPECT_EQ(result.text, "");
    EXPECT_TRUE(result.truncated);  // from the bad lines, and the text is not over 2 MiB
}

}  // namespace
}  // namespace pindle::logs
