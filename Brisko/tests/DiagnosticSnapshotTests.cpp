/*
 * Checks how stored log files are read back into a snapshot and how a snapshot is cut into pages.
 * The tests write files by hand, with names and lines in the log's own form, then spoil one
 * property at a time. The snapshot is built anew from known members, and its truncated flag tells
 * data that was left out as damaged or too much from data that was merely old. The last two tests
 * need no files: they cover the JSON form of a page and the offsets of an export.
 */
#include "Brisko/DiagnosticSnapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Brisko/DiagnosticStore.h"
#include "Brisko/tests/DiagnosticTestSupport.h"

namespace Brisko {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

constexpr std::int64_t hourMs = 3'600'000;
constexpr std::int64_t dayMs = 24 * hourMs;

DiagnosticClock::time_point at(std::int64_t ms) { return DiagnosticClock::time_point(std::chrono::milliseconds(ms)); }

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(DiagnosticClock::now().time_since_epoch()).count();
}

// The creation time stands in the name, so a test can make a file of any age without touching its
// times on disk. n fills the first group of the UUID and keeps names apart when the times are
// equal: 10 gives 0000000A.
std::string logName(std::int64_t created, int n = 0) {
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "%08X-4E5F-4A6B-8C7D-9E0F1A2B3C4D", n);
    return "vpnlog-" + std::to_string(created) + "-" + uuid + ".jsonl";
}

// A stored line as the log writes it, with the record's members given.
std::string storedLine(std::int64_t timestampMs, nlohmann::json record = nlohmann::json::object(),
                       nlohmann::json envelope = nlohmann::json::object()) {
    nlohmann::json line = {{"component", "helper"}, {"session", "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"},
                           {"processID", 77},       {"version", "0.4.5"},
                           {"sequence", 1},         {"elapsedMs", 5}};
    // Passing {} for a json parameter makes it null, and update() throws on null; hence the check
    // here and for the record. Given members replace the defaults of the same name.
    if (envelope.is_object()) line.update(envelope);
    nlohmann::json head = {{"schemaVersion", 1}, {"timestampMs", timestampMs}, {"event", "stateChanged"}};
    if (record.is_object()) head.update(record);
    // Set after the envelope is merged, so the envelope cannot replace the record.
    line["record"] = head;
    return line.dump() + "\n";
}

class DiagnosticSnapshotTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(logs);
        ::chmod(logs.c_str(), 0700);
    }
    // Uses the one time read when the fixture was built, so ages come out to the millisecond
    // however slowly the test runs.
    DiagnosticSnapshot snap(std::int64_t window = dayMs, std::int64_t limit = 24'000) {
        return store.snapshot(at(now), window, limit);
    }

    // The order matters: logs is made from folder, and store from logs.
    TempFolder folder;
    fs::path logs = folder.path() / "logs";
    DiagnosticStore store{logs.string(), "client"};
    std::int64_t now = nowMs();
};

TEST_F(DiagnosticSnapshotTest, MissingOrEmptyFolder) {
    // An empty folder is available with nothing in it; a missing one is not available at all.
    EXPECT_EQ(snap(), (DiagnosticSnapshot{true, false, ""}));
    fs::remove(logs);
    EXPECT_EQ(snap(), (DiagnosticSnapshot{false, false, ""}));
    EXPECT_FALSE(fs::exists(logs));  // reading never creates the folder
}

TEST_F(DiagnosticSnapshotTest, RebuildsLinesFromKnownKeysOnly) {
    std::string lines = storedLine(now - 10,
                                   {{"action", "Connect"},
                                    {"phase", "connected"},
                                    {"code", "secret-token"},
                                    {"field", "mtu"},
                                    {"operationID", "not a uuid"},
                                    {"traceID", "6f9619ff-8b86-d011-b42d-00c04fc964ff"},
                                    {"durationMs", 12},
                                    {"value", "400"},
                                    {"note", "password=hunter2"}},
                                   {{"component", "other"}, {"version", "0.4.5b"}, {"extra", "hunter2"}}) +
                        storedLine(now - 5, {}, {{"version", "1.2.3-4+7"}, {"session", 5}});
    testing::writeText(logs / logName(now - 10), lines);

    auto result = snap();
    // Dropping or replacing single members does not count as truncation; only whole lines or files
    // do.
    EXPECT_FALSE(result.truncated);
    EXPECT_EQ(result.jsonl.find("hunter2"), std::string::npos);
    auto parsed = testing::jsonlLines(result.jsonl);
    ASSERT_EQ(parsed.size(), 2u);
    const auto& first = parsed[0];
    // The record's members are lifted to the top level, beside those of the envelope.
    EXPECT_FALSE(first.contains("record"));
    // Two kinds of refusal: a text field outside its list stays as "unknown", while a wrong type,
    // a bad identifier or an envelope member with a value that is not accepted disappears.
    EXPECT_EQ(first["action"], "unknown");
    EXPECT_EQ(first["phase"], "connected");
    EXPECT_EQ(first["code"], "unknown");
    EXPECT_EQ(first["field"], "mtu");
    EXPECT_FALSE(first.contains("operationID"));
    EXPECT_EQ(first["traceID"], "6F9619FF-8B86-D011-B42D-00C04FC964FF");
    EXPECT_EQ(first["durationMs"], 12);
    EXPECT_FALSE(first.contains("value"));
    EXPECT_FALSE(first.contains("component"));
    EXPECT_FALSE(first.contains("version"));
    EXPECT_FALSE(first.contains("note"));
    EXPECT_EQ(first["processID"], 77);
    EXPECT_EQ(parsed[1]["version"], "1.2.3-4+7");
    EXPECT_EQ(parsed[1]["component"], "helper");
    EXPECT_FALSE(parsed[1].contains("session"));
}

TEST_F(DiagnosticSnapshotTest, BadLinesAreLeftOutAndReported) {
    std::string padded = storedLine(now - 4);
    padded.pop_back();
    // The added text sits before the closing brace. Its fixed part, the comma, key, colon and
    // quotes, is 9 bytes, so filling with 4095 - size - 9 letters makes exactly 4,095.
    padded.insert(padded.size() - 1, ",\"pad\":\"" + std::string(4095 - padded.size() - 9, 'p') + "\"");
    ASSERT_EQ(padded.size(), 4095u);
    std::string tooLong = padded;
    // One more letter inside the padding string: still valid JSON, but 4,096 bytes and thus too
    // long.
    tooLong.insert(tooLong.size() - 2, "p");

    for (const std::string& bad :
         {std::string("not json\n"), std::string("[1,2]\n"), storedLine(now - 3, {{"schemaVersion", 2}}),
          storedLine(now - 3, {{"event", "madeUp"}}), storedLine(now - 3, {{"timestampMs", "1"}}), tooLong + "\n"}) {
        // The bad line stands between two good ones, so reading has to go on after it. The last is
        // the longest line allowed, which proves the limit from below each time.
        testing::writeText(logs / logName(now - 10), storedLine(now - 9) + bad + padded + "\n");
        auto result = snap();
        EXPECT_TRUE(result.truncated) << bad.substr(0, 80);
        EXPECT_EQ(testing::jsonlLines(result.jsonl).size(), 2u) << bad.substr(0, 80);
    }

    // A torn last line, as a crash leaves it, is skipped, not fatal.
    testing::writeText(logs / logName(now - 10), storedLine(now - 9) + storedLine(now - 8).substr(0, 30));
    auto torn = snap();
    EXPECT_TRUE(torn.truncated);
    EXPECT_EQ(testing::jsonlLines(torn.jsonl).size(), 1u);
}

TEST_F(DiagnosticSnapshotTest, UnsafeFilesAreSkippedAndReported) {
    testing::writeText(logs / logName(now - 10, 1), storedLine(now - 10));
    // Readable by the group, which is enough to have it skipped. The next file is refused for its
    // second hard link, and the fourth for being larger than 1 MiB; only the first is left.
    testing::writeText(logs / logName(now - 9, 2), storedLine(now - 9), 0640);
    testing::writeText(logs / logName(now - 8, 3), storedLine(now - 8));
    fs::create_hard_link(logs / logName(now - 8, 3), folder.path() / "link");
    testing::writeText(logs / logName(now - 7, 4), storedLine(now - 7) + std::string(1'048'577, '\n'));
    auto result = snap();
    EXPECT_TRUE(result.truncated);
    auto lines = testing::jsonlLines(result.jsonl);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["timestampMs"], now - 10);
}

TEST_F(DiagnosticSnapshotTest, OldFilesAndLinesAreLeftOutSilently) {
    // The line is fresh and the file was just written, so only the time in its name can rule it
    // out.
    testing::writeText(logs / logName(now - 7 * dayMs, 1), storedLine(now - 10));  // file a week old
    // These 63 and the file at now - 20 make up the 64 newest, so the one at now - 200 is not read
    // although its line is recent.
    for (int i = 0; i < 63; ++i) testing::writeText(logs / logName(now - 100 + i, 10 + i), "");
    testing::writeText(logs / logName(now - 200, 5), storedLine(now - 10));  // 65th newest
    testing::writeText(logs / logName(now - 20, 6),
                       storedLine(now - 25 * hourMs) + storedLine(now - dayMs) + storedLine(now + 1) + storedLine(-5));
    auto result = snap();
    // Age and the limit on files are normal, so they must not raise the flag, nor may the lines
    // from the future or with a negative time.
    EXPECT_FALSE(result.truncated);
    auto lines = testing::jsonlLines(result.jsonl);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["timestampMs"], now - dayMs);  // exactly the window old
    // A wider window takes the 25-hour-old line too.
    EXPECT_EQ(testing::jsonlLines(snap(72 * hourMs, 24'000).jsonl).size(), 2u);
}

TEST_F(DiagnosticSnapshotTest, KeepsTheNewestLinesThatFitInOrder) {
    DiagnosticStore writer(logs.string(), "helper");
    for (int i = 0; i < 400; ++i) {
        DiagnosticFields fields;
        fields.value = i;
        ASSERT_TRUE(writer.append(DiagnosticRecord(DiagnosticEvent::heartbeat, fields, at(now - 400 + i), false),
                                  at(now - 400 + i)));
        // Spread the lines over several files.
        if (i % 100 == 99) writer.~DiagnosticStore(), new (&writer) DiagnosticStore(logs.string(), "helper");
    }
    auto result = snap();
    EXPECT_TRUE(result.truncated);
    EXPECT_LE(result.jsonl.size(), 24'000u);
    // Together with the upper bound this shows that the limit is really filled, not just
    // respected.
    EXPECT_GT(result.jsonl.size(), 23'000u);
    EXPECT_EQ(result.jsonl.back(), '\n');
    auto lines = testing::jsonlLines(result.jsonl);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["value"], 399);
    // Steps of exactly one, also across the borders between files: what was cut is the oldest
    // part, and nothing is missing in between.
    for (std::size_t i = 1; i < lines.size(); ++i)
        EXPECT_EQ(lines[i]["value"].get<int>(), lines[i - 1]["value"].get<int>() + 1);
}

TEST(DiagnosticPageJsonTest, RoundTripsAndOmitsAbsentMembers) {
    DiagnosticPage page{{true, false, "a\n"}, std::nullopt, std::nullopt};
    nlohmann::json json = page;
    EXPECT_EQ(json.dump(), R"({"snapshot":{"available":true,"jsonl":"a\n","truncated":false}})");
    page.token = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    page.nextOffset = 24'000;
    EXPECT_EQ(nlohmann::json(page).get<DiagnosticPage>(), page);
    // A missing member and a token that is no UUID must both throw, not turn into defaults.
    EXPECT_THROW(nlohmann::json::parse(R"({"available":true,"jsonl":""})").get<DiagnosticSnapshot>(),
                 nlohmann::json::exception);
    EXPECT_THROW(nlohmann::json::parse(R"({"snapshot":{"available":true,"truncated":false,"jsonl":""},"token":"x"})")
                     .get<DiagnosticPage>(),
                 nlohmann::json::exception);
}

TEST(DiagnosticExportSliceTest, PagesNeverSplitACharacter) {
    // 23,999 ASCII bytes, then a two-byte character straddling the page end.
    DiagnosticSnapshot exported{true, true, std::string(23'999, 'a') + "\xd0\x96" + std::string(100, 'b')};
    const std::string token = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    auto first = DiagnosticExport::slice(exported, token, 0);
    // A full page of 24,000 bytes would end between the two bytes of the character, so it stops
    // one short and the next page starts with it.
    EXPECT_EQ(first.snapshot.jsonl.size(), 23'999u);
    EXPECT_EQ(first.nextOffset, 23'999);
    // The flag of the whole export is passed on to its pages; it does not mean that another page
    // follows.
    EXPECT_TRUE(first.snapshot.truncated);
    auto second = DiagnosticExport::slice(exported, token, 23'999);
    EXPECT_EQ(second.snapshot.jsonl, "\xd0\x96" + std::string(100, 'b'));
    EXPECT_FALSE(second.nextOffset);
    EXPECT_EQ(second.token, token);

    EXPECT_EQ(DiagnosticExport::slice(exported, token, 24'000), DiagnosticPage{});  // inside the character
    // The offset may equal the size, which gives an empty page that keeps its token; one more and
    // the page is the default one.
    auto end = DiagnosticExport::slice(exported, token, static_cast<std::int64_t>(exported.jsonl.size()));
    EXPECT_EQ(end.snapshot.jsonl, "");
    EXPECT_FALSE(end.nextOffset);
    EXPECT_EQ(end.token, token);
    EXPECT_EQ(DiagnosticExport::slice(exported, token, static_cast<std::int64_t>(exported.jsonl.size()) + 1),
              DiagnosticPage{});
}

}  // namespace
}  // namespace Brisko
