/*
 * Exercises the log store against a real temporary folder: what it writes, when it starts a new
 * file, which files it deletes and which folders it refuses. Times are passed in explicitly, so
 * age limits can be hit to the millisecond, and results are mostly read back through the file
 * system instead of the store. Appending also opens the folder and prunes, as the ownership and
 * full-disk tests show; list and pruneAt drive those two steps directly. A descriptor from
 * openDirectory belongs to the caller, who must close it. The ownership case calls chown and so
 * needs root.
 */
#include "Brisko/DiagnosticStore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/resource.h>
#include <csignal>
#include <regex>

#include "Brisko/tests/DiagnosticTestSupport.h"

namespace Brisko {
namespace {

using testing::TempFolder;
namespace fs = std::filesystem;

constexpr std::int64_t dayMs = 86'400'000;
constexpr std::int64_t weekMs = 604'800'000;

DiagnosticClock::time_point at(std::int64_t ms) { return DiagnosticClock::time_point(std::chrono::milliseconds(ms)); }

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(DiagnosticClock::now().time_since_epoch()).count();
}

DiagnosticRecord recordAt(std::int64_t ms, DiagnosticEvent event = DiagnosticEvent::stateChanged) {
    return DiagnosticRecord(event, {}, at(ms), false);
}

// The creation time must come out as 13 digits to be accepted as a log name, which holds for
// present-day millisecond times. The default UUID is fixed, so two files with the same time need
// different uuid arguments or they are one file.
std::string logName(std::int64_t created, const char* uuid = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D") {
    return "vpnlog-" + std::to_string(created) + "-" + uuid + ".jsonl";
}

// lstat reports on a link itself instead of its target. The mask keeps the set-ID and sticky bits,
// so a stray one would fail a comparison with 0700 or 0600. If lstat fails, the zeroed struct
// gives mode 0.
mode_t modeOf(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

class DiagnosticStoreTest : public ::testing::Test {
protected:
    // Declaration order matters: logs is built from folder, and store from logs. The logs folder
    // itself is not created here, so a test either makes it or leaves that to the store.
    TempFolder folder;
    fs::path logs = folder.path() / "logs";
    DiagnosticStore store{logs.string(), "helper"};

    std::vector<DiagnosticStore::Entry> list() {
        auto fd = store.openDirectory(false);
        // An unopenable folder also gives an empty list, so an empty result alone does not prove
        // that the folder was read.
        if (!fd) return {};
        auto entries = store.entries(*fd);
        ::close(*fd);
        return entries;
    }
    bool pruneAt(std::int64_t now, bool newFile = false) {
        auto fd = store.openDirectory(true);
        // Asks for no extra bytes, so only the age, count and size limits decide what goes. A
        // folder that cannot be opened gives false, like a failed prune.
        bool result = fd && store.prune(*fd, now, 0, newFile);
        if (fd) ::close(*fd);
        return result;
    }
};

TEST_F(DiagnosticStoreTest, AppendsEnvelopeLinesToAPrivateFile) {
    std::int64_t now = nowMs();
    ASSERT_TRUE(store.append(recordAt(now), at(now)));
    ASSERT_TRUE(store.append(recordAt(now + 1, DiagnosticEvent::heartbeat), at(now + 1)));

    EXPECT_EQ(modeOf(logs), 0700u);
    auto files = testing::logFiles(logs);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(modeOf(files[0]), 0600u);
    std::string name = files[0].filename().string();
    // 7 for "vpnlog-", 13 digits, a dash, 36 for the UUID and 6 for ".jsonl" make 63.
    EXPECT_EQ(name.size(), 63u);
    EXPECT_TRUE(
        std::regex_match(name, std::regex("vpnlog-" + std::to_string(now) +
                                          "-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[0-9A-F]{4}-[0-9A-F]{12}\\.jsonl")))
        << name;

    auto lines = testing::logLines(logs);
    ASSERT_EQ(lines.size(), 2u);
    const auto& first = lines[0];
    EXPECT_EQ(first["record"]["event"], "stateChanged");
    EXPECT_EQ(first["record"]["timestampMs"], now);
    EXPECT_EQ(first["component"], "helper");
    EXPECT_EQ(first["session"], store.session());
    EXPECT_EQ(first["processID"], ::getpid());
    EXPECT_EQ(first["version"], "0.4.5");
    EXPECT_EQ(first["sequence"], 1);
    EXPECT_TRUE(first["elapsedMs"].is_number_integer());
    // The exact key count makes an added envelope field fail here until the test is updated with
    // it.
    EXPECT_EQ(first.size(), 7u);
    EXPECT_EQ(lines[1]["sequence"], 2);
}

TEST_F(DiagnosticStoreTest, UnknownComponentIsStoredAsUnknown) {
    DiagnosticStore other(logs.string(), "password=hunter2");
    EXPECT_EQ(other.component(), "unknown");
}

TEST_F(DiagnosticStoreTest, RefusesRecordsOutsideTheWeekBeforeNow) {
    std::int64_t now = nowMs();
    // The accepted range excludes its old end: one millisecond ahead of now is refused, exactly a
    // week old is refused, and a week less one millisecond is stored.
    EXPECT_FALSE(store.append(recordAt(now + 1), at(now)));
    EXPECT_FALSE(store.append(recordAt(now - weekMs), at(now)));
    EXPECT_TRUE(store.append(recordAt(now - weekMs + 1), at(now)));
    // Refused appends still use up a sequence number.
    auto lines = testing::logLines(logs);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["sequence"], 3);
}

TEST_F(DiagnosticStoreTest, RotatesBeforeAFileWouldPassOneMebibyte) {
    std::int64_t now = nowMs();
    ASSERT_TRUE(store.append(recordAt(now), at(now)));
    auto first = testing::logFiles(logs).at(0);
    // Fill the file (keeping its one hard link and mode) up to the limit.
    auto size = fs::file_size(first);
    {
        std::ofstream out(first, std::ios::binary | std::ios::app);
        // The padding and its line feed bring the file to exactly the limit, so even a one-byte
        // line would no longer fit. The padding is not JSON, so this test counts files and does
        // not call logLines, whose parser would throw on it.
        out << std::string(DiagnosticLimits::maxFileBytes - size - 1, ' ') << '\n';
    }
    EXPECT_EQ(fs::file_size(first), static_cast<std::uintmax_t>(DiagnosticLimits::maxFileBytes));
    ASSERT_TRUE(store.append(recordAt(now + 5), at(now + 5)));
    auto files = testing::logFiles(logs);
    EXPECT_EQ(files.size(), 2u);
    EXPECT_EQ(fs::file_size(first), static_cast<std::uintmax_t>(DiagnosticLimits::maxFileBytes));
}

TEST_F(DiagnosticStoreTest, RotatesAfterOneDay) {
    std::int64_t now = nowMs() - 2 * dayMs;
    ASSERT_TRUE(store.append(recordAt(now), at(now)));
    // One millisecond short of a day still goes to the first file; exactly one day after its
    // creation starts the second.
    ASSERT_TRUE(store.append(recordAt(now + dayMs - 1), at(now + dayMs - 1)));
    EXPECT_EQ(testing::logFiles(logs).size(), 1u);
    ASSERT_TRUE(store.append(recordAt(now + dayMs), at(now + dayMs)));
    EXPECT_EQ(testing::logFiles(logs).size(), 2u);
}

TEST_F(DiagnosticStoreTest, ListsOnlyWellFormedPrivateLogFiles) {
    fs::create_directories(logs);
    ::chmod(logs.c_str(), 0700);
    std::int64_t now = nowMs();
    // The first five names each break one part of the pattern, so a loosened check shows up as an
    // extra entry. The last has the right extension but nothing else.
    const std::vector<std::string> foreign = {
        "vpnlog-170000000000-0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D.jsonl",    // 12 digits
        "vpnlog-17000000000000-0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D.jsonl",  // 14 digits
        "vpnlog-1700000000000_0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D.jsonl",   // no dash
        "vpnlog-1700000000000-0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4Z.jsonl",   // not a UUID
        "vpnlog-1700000000000-0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D.json",   "notes.jsonl",
    };
    for (const auto& name : foreign) testing::writeText(logs / name, "x\n");
    // The link's name is well formed, so only its file type can keep it off the list.
    fs::create_symlink(logs / "notes.jsonl", logs / logName(now - 10));
    // This file has a valid name and mode too; the second hard link made next is what excludes it.
    testing::writeText(logs / logName(now - 20, "FFFFFFFF-4E5F-4A6B-8C7D-9E0F1A2B3C4D"), "linked\n");
    fs::create_hard_link(logs / logName(now - 20, "FFFFFFFF-4E5F-4A6B-8C7D-9E0F1A2B3C4D"), folder.path() / "link");
    testing::writeText(logs / logName(now - 30, "bbbbbbbb-4e5f-4a6b-8c7d-9e0f1a2b3c4d"), "b\n");
    testing::writeText(logs / logName(now - 30, "AAAAAAAA-4E5F-4A6B-8C7D-9E0F1A2B3C4D"), "aa\n");
    // Empty files are listed as well, and this one comes first because it has the oldest time.
    testing::writeText(logs / logName(now - 40), "");

    auto entries = list();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].created, now - 40);
    // Lower-case UUIDs are accepted, and ties compare by byte value, which puts "A" before "b".
    EXPECT_EQ(entries[1].name, logName(now - 30, "AAAAAAAA-4E5F-4A6B-8C7D-9E0F1A2B3C4D"));  // ties by name
    EXPECT_EQ(entries[1].size, 3);
    EXPECT_EQ(entries[2].name, logName(now - 30, "bbbbbbbb-4e5f-4a6b-8c7d-9e0f1a2b3c4d"));

    // Pruning with no room deletes every listed file and nothing else.
    auto fd = store.openDirectory(true);
    ASSERT_TRUE(fd);
    // More bytes than the whole folder may hold can never fit, so prune returns false even after
    // deleting all it is allowed to.
    EXPECT_FALSE(store.prune(*fd, now, DiagnosticLimits::maxDirectoryBytes + 1, false));
    ::close(*fd);
    EXPECT_TRUE(list().empty());
    for (const auto& name : foreign) EXPECT_TRUE(fs::exists(logs / name)) << name;
    EXPECT_TRUE(fs::is_symlink(logs / logName(now - 10)));
}

TEST_F(DiagnosticStoreTest, PrunesByRealAgeAndKeepsFilesDatedInTheFuture) {
    fs::create_directories(logs);
    std::int64_t now = nowMs();
    // All three files were written just now, so their modification times are fresh and only the
    // time in the name can make one old. Exactly a week is too old; one millisecond less is kept.
    testing::writeText(logs / logName(now - weekMs), "old\n");
    testing::writeText(logs / logName(now - weekMs + 1), "young\n");
    testing::writeText(logs / logName(now + dayMs), "future\n");  // the clock stepped back
    ASSERT_TRUE(pruneAt(now));
    EXPECT_FALSE(fs::exists(logs / logName(now - weekMs)));
    EXPECT_TRUE(fs::exists(logs / logName(now - weekMs + 1)));
    EXPECT_TRUE(fs::exists(logs / logName(now + dayMs)));
}

TEST_F(DiagnosticStoreTest, PruneKeepsAtMost64FilesAnd10MiB) {
    fs::create_directories(logs);
    std::int64_t now = nowMs();
    for (int i = 0; i < 64; ++i) testing::writeText(logs / logName(now - 1000 + i), "x\n");
    ASSERT_TRUE(pruneAt(now, false));
    EXPECT_EQ(list().size(), 64u);
    // Announcing a new file lowers the allowed count from 64 to 63, so that creating it ends at
    // 64. The oldest file, dated now - 1000, is the one that goes.
    ASSERT_TRUE(pruneAt(now, true));
    auto entries = list();
    ASSERT_EQ(entries.size(), 63u);
    EXPECT_EQ(entries.front().created, now - 999);

    // Eleven files of 1,000,000 bytes exceed the 10,485,760 allowed. The small files are older and
    // go first, then one large file, leaving 10,000,000 bytes.
    for (int i = 0; i < 11; ++i)
        testing::writeText(logs / logName(now - 500 + i, "CCCCCCCC-4E5F-4A6B-8C7D-9E0F1A2B3C4D"),
                           std::string(1'000'000, 'y'));
    ASSERT_TRUE(pruneAt(now));
    std::int64_t total = 0;
    for (const auto& entry : list()) total += entry.size;
    EXPECT_LE(total, DiagnosticLimits::maxDirectoryBytes);
    // The lower bound catches pruning that goes too far: deleting a second large file would leave
    // only 9,000,000 bytes.
    EXPECT_GT(total, DiagnosticLimits::maxDirectoryBytes - 1'000'000);
}

TEST_F(DiagnosticStoreTest, OpenDirectoryTightensModeAndRefusesUnsafeFolders) {
    fs::create_directories(logs);
    ::chmod(logs.c_str(), 0755);
    EXPECT_FALSE(store.openDirectory(false));  // never changes anything without create
    auto fd = store.openDirectory(true);
    ASSERT_TRUE(fd);
    ::close(*fd);
    EXPECT_EQ(modeOf(logs), 0700u);

    // Another user's folder is not used.
    ASSERT_EQ(::chown(logs.c_str(), 4242, 4242), 0);
    // Root could open this folder regardless of its mode, so the refusal comes from comparing the
    // owner.
    EXPECT_FALSE(store.openDirectory(true));
    EXPECT_FALSE(store.append(recordAt(nowMs()), DiagnosticClock::now()));

    // A linked folder above the logs (a linked HOME) is followed when only
    // root or this user could have made it; the log folder itself never is.
    fs::create_directories(folder.path() / "real" / "logs");
    fs::create_directory_symlink(folder.path() / "real", folder.path() / "alias");
    DiagnosticStore linked((folder.path() / "alias" / "logs").string(), "client");
    fd = linked.openDirectory(true);
    ASSERT_TRUE(fd);
    ::close(*fd);
    EXPECT_TRUE(linked.append(recordAt(nowMs()), DiagnosticClock::now()));
    // The one file in the real folder proves that the append through the alias landed in the
    // link's target.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path() / "real" / "logs"), fs::directory_iterator()), 1);
    fs::create_directory_symlink(folder.path() / "real" / "logs", folder.path() / "real" / "planted");
    DiagnosticStore planted((folder.path() / "alias" / "planted").string(), "client");
    // The target is the same folder that was accepted through the alias a moment ago; it is
    // refused here only because the last component is itself a link.
    EXPECT_FALSE(planted.openDirectory(true));
    EXPECT_FALSE(planted.openDirectory(false));
    // A link whose resolved path passes a folder others may write is refused.
    fs::create_directories(folder.path() / "open" / "home");
    ::chmod((folder.path() / "open").c_str(), 0777);
    fs::create_directory_symlink(folder.path() / "open" / "home", folder.path() / "openAlias");
    DiagnosticStore exposed((folder.path() / "openAlias" / "logs").string(), "client");
    EXPECT_FALSE(exposed.openDirectory(true));
    // The refusal has to come before the folder is created, otherwise a directory would be left
    // behind in the exposed location.
    EXPECT_FALSE(fs::exists(folder.path() / "open" / "home" / "logs"));
    ::chmod((folder.path() / "open").c_str(), 0700);
    DiagnosticStore relative("relative/logs", "client");
    EXPECT_FALSE(relative.openDirectory(true));
    DiagnosticStore dotted((folder.path() / "x" / ".." / "logs").string(), "client");
    EXPECT_FALSE(dotted.openDirectory(true));

    // Only the last component is ever created.
    DiagnosticStore deep((folder.path() / "missing" / "logs").string(), "client");
    EXPECT_FALSE(deep.openDirectory(true));
    EXPECT_FALSE(fs::exists(folder.path() / "missing"));
}

TEST_F(DiagnosticStoreTest, ReplacedFolderOrTamperedFileGetsANewFile) {
    std::int64_t now = nowMs();
    ASSERT_TRUE(store.append(recordAt(now), at(now)));
    // Renaming leaves any descriptor still pointing at the old folder, so the store must notice
    // that its path no longer leads there. The next append recreates logs, and the moved folder
    // keeps its single line.
    fs::rename(logs, folder.path() / "moved");
    ASSERT_TRUE(store.append(recordAt(now + 1), at(now + 1)));
    EXPECT_EQ(testing::logFiles(logs).size(), 1u);
    EXPECT_EQ(testing::logLines(logs).size(), 1u);
    EXPECT_EQ(testing::logLines(folder.path() / "moved").size(), 1u);

    // A second hard link to the active file: the next line goes elsewhere.
    auto active = testing::logFiles(logs).at(0);
    fs::create_hard_link(active, folder.path() / "stolen");
    ASSERT_TRUE(store.append(recordAt(now + 2), at(now + 2)));
    EXPECT_EQ(testing::jsonlLines(testing::readText(folder.path() / "stolen")).size(), 1u);
    fs::remove(folder.path() / "stolen");

    // A file opened to others is not written again either.
    auto files = testing::logFiles(logs);
    ASSERT_EQ(files.size(), 2u);
    // Both files are opened up, so whichever one the store is using fails the mode check and a
    // third has to be created.
    for (const auto& file : files) ::chmod(file.c_str(), 0644);
    ASSERT_TRUE(store.append(recordAt(now + 3), at(now + 3)));
    EXPECT_EQ(testing::logFiles(logs).size(), 3u);
}

TEST_F(DiagnosticStoreTest, AFullDiskCostsNoOlderFileBeyondTheOneMadeRoomFor) {
    fs::create_directories(logs);
    ::chmod(logs.c_str(), 0700);
    std::int64_t now = nowMs();
    for (int i = 0; i < 64; ++i) testing::writeText(logs / logName(now - 1000 + i), "x\n");

    // Writes past a few bytes fail, as on a full disk.
    struct rlimit previous {};
    ::getrlimit(RLIMIT_FSIZE, &previous);
    // Exceeding the file size limit raises SIGXFSZ, which by default ends the process. With it
    // ignored, the write fails with an error that append can report.
    auto handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = previous;
    tiny.rlim_cur = 16;
    ::setrlimit(RLIMIT_FSIZE, &tiny);
    int written = 0;
    // Adds one for each append that claims success. The first attempt prunes 64 files to 63; later
    // attempts find room already made, provided the failed file was removed.
    for (int i = 0; i < 5; ++i) written += store.append(recordAt(now + i), at(now + i));
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, handler);

    EXPECT_EQ(written, 0);
    auto entries = list();
    EXPECT_EQ(entries.size(), 63u);
    // Files made by the failed appends would be dated now or later, so this shows that none was
    // left behind.
    for (const auto& entry : entries) EXPECT_LT(entry.created, now) << entry.name;
}

}  // namespace
}  // namespace Brisko
