/*
 * Runs prune and safe_directory on real files in a temporary folder made afresh for each test. A
 * test creates files whose names carry a time in milliseconds, calls prune with a file limit, an
 * optional name to keep and a fixed clock, then checks what is left on disk. The files are written
 * within moments of each other, so the expected order and age can come only from the names.
 */
#include "desktop/diagnostics/runtime/Pruning.h"

#include <gtest/gtest.h>

#include "desktop/diagnostics/runtime/tests/JournalTestSupport.h"

namespace pindle::runtime {
namespace {

using namespace testing;

constexpr std::int64_t now = 1'760'000'000'000;
constexpr std::int64_t day = 86'400'000;

std::string run_name(std::int64_t time, const char* id = uuid_a) {
    return "run-" + std::to_string(time) + "-" + id + ".jsonl";
}

void make(const fs::path& path, std::size_t bytes = 10) { std::ofstream(path) << std::string(bytes, 'x'); }

std::size_t count(const fs::path& folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++n;
    return n;
}

class PruningTest : public ::testing::Test {
protected:
    platform::testing::TempFolder temp;
    fs::path folder = temp.path() / "runtime";
    void SetUp() override { fs::create_directories(folder); }
};

TEST_F(PruningTest, SeventyRunFilesLeaveTheCurrentOneAndTheSixtyThreeNewest) {
    for (int i = 0; i < 70; ++i) make(folder / run_name(now - 1000 * (i + 1)));
    // Equal to the name made for i = 69, so no file is added: 70 exist, and this one plus the 63
    // newest fill the limit of 64.
    std::string current = run_name(now - 1000 * 70);  // the oldest name, but kept
    prune(folder, 64, current, now);
    EXPECT_EQ(count(folder), 64u);
    EXPECT_TRUE(fs::exists(folder / current));
    for (int i = 0; i < 63; ++i) EXPECT_TRUE(fs::exists(folder / run_name(now - 1000 * (i + 1)))) << i;
}

TEST_F(PruningTest, TotalSizeLeavesEightOfTenLargeFiles) {
    // Ten files come to 6,000,000 bytes. Eight are 4,800,000 and nine 5,400,000, so the size limit
    // must fall between those two; the count limit of 64 plays no part.
    for (int i = 0; i < 10; ++i) make(folder / run_name(now - 1000 * i), 600'000);
    prune(folder, 64, run_name(now), now);
    EXPECT_EQ(count(folder), 8u);
    EXPECT_FALSE(fs::exists(folder / run_name(now - 9000)));
    EXPECT_FALSE(fs::exists(folder / run_name(now - 8000)));
}

TEST_F(PruningTest, IncidentsKeepTheFiveNewest) {
    for (int i = 0; i < 8; ++i) make(folder / ("incident-" + std::to_string(now - i) + "-" + uuid_b + ".jsonl"));
    prune(folder, 5, std::nullopt, now);
    EXPECT_EQ(count(folder), 5u);
    EXPECT_TRUE(fs::exists(folder / ("incident-" + std::to_string(now) + "-" + uuid_b + ".jsonl")));
}

TEST_F(PruningTest, FoldersAndLinksAreKeptButCount) {
    fs::create_directory(folder / run_name(now));
    fs::create_symlink("/etc/hostname", folder / run_name(now - 1));
    make(folder / run_name(now - 2));
    make(folder / run_name(now - 3));
    // The folder and the link have the newest names and use up the limit of 2, so both plain files
    // must go.
    prune(folder, 2, std::nullopt, now);
    EXPECT_TRUE(fs::is_directory(folder / run_name(now)));
    EXPECT_TRUE(fs::is_symlink(folder / run_name(now - 1)));
    EXPECT_FALSE(fs::exists(folder / run_name(now - 2)));
    EXPECT_FALSE(fs::exists(folder / run_name(now - 3)));
}

TEST_F(PruningTest, AgeByTheNameTimeAndTheFutureCountsAsNew) {
    make(folder / run_name(now - 7 * day - 1));
    make(folder / run_name(now - 7 * day));
    make(folder / run_name(now + 30 * day));
    // Thirty days old by its number, yet kept because of its prefix; the next file is kept because
    // its id is no UUID.
    make(folder / ("vpnlog-" + std::to_string(now - 30 * day) + "-" + uuid_a + ".jsonl"));
    make(folder / ("run-" + std::to_string(now - 30 * day) + "-notauuid.jsonl"));
    make(folder / "notes.txt");
    prune(folder, 64, std::nullopt, now);
    EXPECT_FALSE(fs::exists(folder / run_name(now - 7 * day - 1)));
    EXPECT_TRUE(fs::exists(folder / run_name(now - 7 * day)));
    EXPECT_TRUE(fs::exists(folder / run_name(now + 30 * day)));
    EXPECT_EQ(count(folder), 5u);
    // A wall clock before 1970 turns the age rule off.
    prune(folder, 64, std::nullopt, -5);
    EXPECT_EQ(count(folder), 5u);
}

TEST_F(PruningTest, NothingIsDeletedThroughALinkedFolder) {
    for (int i = 0; i < 3; ++i) make(folder / run_name(now - i));
    fs::create_directory_symlink(folder, temp.path() / "linked");
    // With a limit of 1, two of the three files would go if the link were followed.
    prune(temp.path() / "linked", 1, std::nullopt, now);
    EXPECT_EQ(count(folder), 3u);
    EXPECT_FALSE(safe_directory(temp.path() / "linked"));
    EXPECT_FALSE(safe_directory("relative/runtime"));
    EXPECT_TRUE(safe_directory(folder));
}

}  // namespace
}  // namespace pindle::runtime
