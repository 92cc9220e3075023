#include "desktop/diagnostics/ReadDirectory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "platform/tests/TempFolder.h"

namespace pindle::logs {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::uint64_t now = 1'700'000'000'000;
constexpr const char* id = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

std::string record(std::uint64_t time) {
    // Written as the sanitiser writes it, so a kept record reads back unchanged.
    return R"({"event":"heartbeat","schemaVersion":2,"timestampMs":)" + std::to_string(time) + "}\n";
}

class ReadDirectoryTest : public ::testing::Test {
protected:
    platform::testing::TempFolder temp;
    fs::path folder = temp.path() / "logs";
    void SetUp() override { fs::create_directories(folder); }
    fs::path log(std::uint64_t time, const std::string& text, const char* prefix = "run-") {
        auto path = folder / (prefix + std::to_string(time) + "-" + id + ".jsonl");
        std::ofstream(path) << text;
        return path;
    }
};

TEST_F(ReadDirectoryTest, EmptyAndMissingFolders) {
    EXPECT_EQ(read_directory(folder, now), (json{{"available", true}, {"truncated", false}, {"jsonl", ""}}));
    EXPECT_EQ(read_directory(folder / "missing", now), (json{{"available", false}}));
}

// The app keeps logging while its export reads the folder: what it wrote
// after the export's moment is left out, and only a record dated after the
// reading itself says something was wrong.
TEST_F(ReadDirectoryTest, RecordsWrittenAfterTheExportsMomentAreNoFault) {
    const auto wall = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    const std::uint64_t moment = wall - 1000;
    log(moment - 10, record(moment - 10) + record(wall - 500));
    auto set = read_directory(folder, moment);
    EXPECT_EQ(set["jsonl"], record(moment - 10));
    EXPECT_EQ(set["truncated"], false);
    log(moment - 5, record(wall + 3'600'000));
    EXPECT_EQ(read_directory(folder, moment)["truncated"], true);
}

TEST_F(ReadDirectoryTest, RecognisedFilesOldestFirstOthersIgnored) {
    // Names sort byte by byte, so "incident-" files come before "vpnlog-" ones.
    log(now - 1000, record(now - 1000), "vpnlog-");
    log(now - 2000, record(now - 2000), "vpnlog-");
    log(now, record(now), "incident-");
    std::ofstream(folder / "notes.jsonl") << record(now);
    std::ofstream(folder / ("run-" + std::to_string(now) + "-" + id + ".json")) << record(now);
    auto set = read_directory(folder, now);
    EXPECT_EQ(set["jsonl"], record(now) + record(now - 2000) + record(now - 1000));
    EXPECT_EQ(set["truncated"], false);
}

TEST_F(ReadDirectoryTest, SixtyFiveFilesReadTheSixtyFourNewest) {
    for (std::uint64_t i = 0; i < 65; ++i) log(now - 100'000 + i, record(now - 100'000 + i));
    auto set = read_directory(folder, now);
    EXPECT_EQ(set["truncated"], true);
    auto text = set["jsonl"].get<std::string>();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 64);
    EXPECT_EQ(text.find(std::to_string(now - 100'000) + ","), std::string::npos);
}

TEST_F(ReadDirectoryTest, OversizedLinkedAndHardLinkedFilesAreSkippedQuietly) {
    std::string body = record(now);
    log(now - 3, body + std::string(1'048'577 - body.size(), '\n'));
    log(now - 2, body + std::string(1'048'576 - body.size() - 1, ' ') + "\n");
    auto outside = temp.path() / "outside.jsonl";
    std::ofstream(outside) << record(now - 1);
    fs::create_symlink(outside, folder / ("run-" + std::to_string(now - 1) + "-" + id + ".jsonl"));
    fs::create_hard_link(outside, folder / ("incident-" + std::to_string(now - 1) + "-" + id + ".jsonl"));
    auto set = read_directory(folder, now);
    // Only the 1,048,576-byte file is read; its padding line counts against it.
    EXPECT_EQ(set["jsonl"], record(now));
    EXPECT_EQ(set["truncated"], true);  // the blank padding line, not the skipped files

    fs::remove(folder / ("run-" + std::to_string(now - 2) + "-" + id + ".jsonl"));
    EXPECT_EQ(read_directory(folder, now), (json{{"available", true}, {"truncated", false}, {"jsonl", ""}}));
}

TEST_F(ReadDirectoryTest, AFolderReachedThroughALinkYieldsNoFile) {
    log(now, record(now));
    fs::create_directory_symlink(folder, temp.path() / "linked");
    EXPECT_EQ(read_directory(temp.path() / "linked", now)["jsonl"], "");
}

TEST_F(ReadDirectoryTest, TheNewestFileAloneOverTheBudgetGivesNothing) {
    std::string text;
    while (text.size() <= 2'097'152) text += record(now - 1 - text.size() % 1000);
    // Spread over files of at most 1 MiB each: three files, the newest two over 2 MiB together.
    std::size_t third = text.size() / 3 / 68 * 68;
    log(now - 30, text.substr(0, third));
    log(now - 20, text.substr(third, third));
    log(now - 10, text.substr(2 * third));
    auto set = read_directory(folder, now);
    EXPECT_EQ(set["truncated"], true);
    EXPECT_LE(set["jsonl"].get<std::string>().size(), 2'097'152u);
}

}  // namespace
}  // namespace pindle::logs
