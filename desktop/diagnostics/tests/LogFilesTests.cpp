/*
 * Checks the three steps that lead to a log file: where the folder lies, which file names count as
 * logs, and whether a given file may be opened. The name tests are pure string checks. The
 * OpenTest fixture gives each test a real ten-byte file, around which links, pipes and folder
 * modes are arranged to make open() refuse with a particular error. The folder test changes HOME
 * for the whole process, so it must not run beside code that reads HOME.
 */
#include "desktop/diagnostics/LogFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "desktop/diagnostics/LogDirectory.h"
#include "platform/UserAccount.h"
#include "platform/tests/TempFolder.h"

namespace pindle::logs {
namespace {

namespace fs = std::filesystem;
// Mixed case on purpose: both cases of hex digits must be recognised.
constexpr const char* id = "0a1b2c3d-4e5f-4a6b-8c7d-9E0F1A2B3C4D";

TEST(LogFilesTests, RecognisedNames) {
    std::string t = "1700000000000";
    std::string u = id;
    struct Case {
        std::string name;
        bool recognised;
    };
    // A name is a prefix, exactly 13 digits, a dashed UUID and .jsonl, and only run- may carry a
    // second UUID. The entries with 12 and 14 digits sit on either side of the length. The one
    // with a plus sign has 13 characters and would pass a length check followed by a lenient
    // number parser.
    for (const auto& c : std::vector<Case>{
             {"vpnlog-" + t + "-" + u + ".jsonl", true},
             {"run-" + t + "-" + u + ".jsonl", true},
             {"run-" + t + "-" + u + "-" + u + ".jsonl", true},
             {"incident-" + t + "-" + u + ".jsonl", true},
             {"vpnlog-" + t + "-" + u + "-" + u + ".jsonl", false},
             {"incident-" + t + "-" + u + "-" + u + ".jsonl", false},
             {"run-" + t + "-0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d.jsonl", false},
             {"run-170000000000-" + u + ".jsonl", false},
             {"run-17000000000000-" + u + ".jsonl", false},
             {"run-" + t + "-" + u + ".json", false},
             {"run-" + t + "-" + u + ".jsonl.gz", false},
             {"Run-" + t + "-" + u + ".jsonl", false},
             {"run-+700000000000-" + u + ".jsonl", false},
             {"run-" + t + "-" + u.substr(0, 35) + "g.jsonl", false},
             {"run-.jsonl", false},
             {"", false},
         }) {
        EXPECT_EQ(recognized_name(c.name), c.recognised) << c.name;
    }
    EXPECT_EQ(name_time("run-" + t + "-" + u + ".jsonl"), 1700000000000u);
    EXPECT_EQ(name_time("run-x"), std::nullopt);
}

class OpenTest : public ::testing::Test {
protected:
    platform::testing::TempFolder temp;
    fs::path folder = temp.path() / "logs";
    fs::path file = folder / "a.jsonl";
    void SetUp() override {
        fs::create_directories(folder);
        std::ofstream(file) << "0123456789";
    }
};

TEST_F(OpenTest, OpensARegularFileWithinItsCap) {
    auto opened = open(file, 10);
    ASSERT_TRUE(opened.file);
    EXPECT_EQ(opened.file->size(), 10u);
    EXPECT_EQ(opened.file->read_up_to(11), "0123456789");
    // Each read starts from the file's own beginning or end, not where the previous one stopped.
    EXPECT_EQ(opened.file->read_up_to(4), "0123");
    EXPECT_EQ(opened.file->read_tail(3), "789");
    EXPECT_EQ(opened.file->read_tail(300), "0123456789");
}

TEST_F(OpenTest, RefusesWhatAnotherProcessCouldHavePlanted) {
    // The cap is inclusive: ten bytes pass with a cap of 10 above and fail here with 9.
    EXPECT_EQ(open(file, 9).error, OpenError::invalidData);
    EXPECT_EQ(open(folder / "missing", 100).error, OpenError::notFound);
    EXPECT_EQ(open(folder, 100).error, OpenError::invalidData);

    fs::create_symlink(file, folder / "link");
    EXPECT_EQ(open(folder / "link", 100).error, OpenError::permissionDenied);
    fs::create_hard_link(file, folder / "hard");
    EXPECT_EQ(open(folder / "hard", 100).error, OpenError::permissionDenied);
    // A hard link is a second name for the same file, so the original is refused as well until the
    // other name is removed and the link count is back to one.
    EXPECT_EQ(open(file, 100).error, OpenError::permissionDenied);
    fs::remove(folder / "hard");

    // Opening a pipe for reading normally waits for a writer, and there is none here.
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(open(folder / "fifo", 100).error, OpenError::invalidData);  // and it did not block

    fs::create_directory_symlink(folder, temp.path() / "linked");
    // Here the folder that directly holds the file is the link, which is refused even though the
    // user placed it. The next test puts the link one level higher.
    EXPECT_EQ(open(temp.path() / "linked" / "a.jsonl", 100).error, OpenError::permissionDenied);
    EXPECT_FALSE(open("relative.jsonl", 100).file);
}

TEST_F(OpenTest, ALinkHigherUpIsFollowedOnlyWhenTheUserOrRootPlacedIt) {
    fs::create_directories(temp.path() / "home" / "real");
    fs::create_directories(temp.path() / "home" / "real" / "logs");
    std::ofstream(temp.path() / "home" / "real" / "logs" / "b.jsonl") << "x";
    fs::create_directory_symlink(temp.path() / "home" / "real", temp.path() / "home" / "alias");
    // alias stands above the logs folder, and its own parent is writable by the owner alone, so it
    // is followed.
    EXPECT_TRUE(open(temp.path() / "home" / "alias" / "logs" / "b.jsonl", 10).file);

    // The same link in a folder that others may write to is refused.
    ::chmod((temp.path() / "home").c_str(), 0777);
    EXPECT_EQ(open(temp.path() / "home" / "alias" / "logs" / "b.jsonl", 10).error, OpenError::permissionDenied);
}

// The logs lie where every other per-user file of the product lies: an unset
// or relative HOME means the user database's home, never the working folder.
TEST(LogDirectoryTests, FollowsTheProductsOneHomeFolder) {
    const char* saved = std::getenv("HOME");
    // Copied because setenv may invalidate the pointer getenv returned; afterwards saved only
    // tells whether HOME was set.
    std::string keep = saved ? saved : "";
    ::setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(log_directory(), fs::path("/home/someone/Library/Logs/com.velkovpn.desktop"));
    const auto database = platform::lookupHome(::getuid()).home;
    ASSERT_TRUE(database.has_value());
    const auto expected = fs::path(*database) / "Library/Logs/com.velkovpn.desktop";
    ::unsetenv("HOME");
    EXPECT_EQ(log_directory(), expected);
    ::setenv("HOME", "relative/home", 1);
    EXPECT_EQ(log_directory(), expected);
    if (saved) ::setenv("HOME", keep.c_str(), 1);
}

}  // namespace
}  // namespace pindle::logs
