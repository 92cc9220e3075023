/*
 * Checks the archive writer from two sides: the bytes it builds in memory, and the way it puts
 * them on disk. The in-memory test parses the central directory for raw header fields, then reads
 * the contents back and compares them with the input. The disk tests each work in their own
 * temporary folder, usually over an existing target, and look at both the target and what else is
 * left in the folder. Some of them change process-wide state, namely the umask, a resource limit
 * or the working directory, so they restore it or confine it to a child process.
 */
#include "desktop/diagnostics/ZipArchive.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "desktop/diagnostics/tests/ArchiveReader.h"
#include "platform/AtomicFile.h"
#include "platform/tests/TempFolder.h"

namespace pindle {
namespace {

namespace fs = std::filesystem;
using testing::crc32;
using testing::parse_central;
using testing::read_back;
using testing::slurp;

TEST(ZipArchiveTests, EntriesAreStoredDatedInNineteenEightyAndPrivateOnUnix) {
    ArchiveEntries entries{{"status.json", "{\n  \"state\": {}\n}"},
                           {"timeline.jsonl", ""},
                           {"caf\xc3\xa9.json", "{}"},
                           {"big.bin", std::string(200'000, 'x')}};
    std::string bytes = zip_archive(entries);
    auto parsed = parse_central(bytes);
    EXPECT_EQ(parsed.comment_length, 0);
    // The loop indexes both lists by position, so a count mismatch has to stop the test here.
    ASSERT_EQ(parsed.entries.size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = parsed.entries[i];
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.name, entries[i].first);
        EXPECT_EQ(e.method, 0);
        // A DOS date packs years since 1980 from bit 9, the month from bit 5 and the day below:
        // 0x21 is 0, 1, 1.
        EXPECT_EQ(e.date, 0x21);  // 1980-01-01
        EXPECT_EQ(e.time, 0);
        EXPECT_EQ(e.made_by >> 8, 3);  // Unix
        // The upper 16 bits hold the Unix mode: a regular file, 0100000, with permissions 0600.
        EXPECT_EQ(e.external, 0100600u << 16);
        EXPECT_EQ((e.flags & 0x0800) != 0, i == 2) << "UTF-8 flag only on the non-ASCII name";
        EXPECT_EQ(e.crc, crc32(entries[i].second));
    }
    EXPECT_EQ(read_back(bytes), entries);
}

TEST(ZipArchiveTests, ADuplicateNameFailsBeforeAnythingIsWritten) {
    platform::testing::TempFolder folder;
    auto target = folder / "export.zip";
    platform::writeFileAtomically(target, "old", 0600);
    try {
        write_archive(target, {{"a.json", "1"}, {"b.json", "2"}, {"a.json", "3"}});
        FAIL() << "a duplicate name was written";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), EEXIST);
        // Finding the text at position 0 makes this a prefix test, so the rest of the message may
        // vary.
        EXPECT_EQ(std::string(error.what()).rfind("Duplicate filename", 0), 0u) << error.what();
    }
    EXPECT_EQ(slurp(target), "old");
    // A count of one means the target is alone, with no temporary file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

TEST(ZipArchiveTests, TheFileIsPrivateWhateverTheUmaskAndReplacesTheOldOne) {
    platform::testing::TempFolder folder;
    auto target = folder / "export.zip";
    // The old file starts as 0644, so the 0600 seen below cannot be inherited from it.
    platform::writeFileAtomically(target, "old", 0644);
    mode_t previous = ::umask(022);
    write_archive(target, {{"summary.txt", "hello\n"}});
    ::umask(previous);
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    auto back = read_back(slurp(target));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].second, "hello\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

TEST(ZipArchiveTests, AFailedWriteLeavesTheTargetAndNoTemporaryFile) {
    platform::testing::TempFolder folder;
    EXPECT_THROW(write_archive(folder / "missing" / "export.zip", {{"a", "b"}}), std::system_error);
    EXPECT_FALSE(fs::exists(folder / "missing"));

    // A write cut short by the file-size limit, in a child so the limit stays there.
    auto target = folder / "export.zip";
    platform::writeFileAtomically(target, "old archive", 0600);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The default action of SIGXFSZ would kill the child; ignored, it lets the write fail with
        // EFBIG.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{64 * 1024, 64 * 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        try {
            // One MiB is sixteen times the 64 KiB limit, so the failure comes after part of the
            // data could be written.
            write_archive(target, {{"big.bin", std::string(1 << 20, 'x')}});
        } catch (const std::system_error& error) {
            ::_exit(error.code().value() == EFBIG ? 0 : 2);
        }
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the write succeeded, 2: another error than EFBIG";
    EXPECT_EQ(slurp(target), "old archive");
    for (const auto& entry : fs::directory_iterator(folder.path()))
        EXPECT_EQ(entry.path().filename(), "export.zip") << "left behind: " << entry.path();
}

TEST(ZipArchiveTests, ATargetWithoutAFolderIsWrittenInTheWorkingDirectory) {
    platform::testing::TempFolder folder;
    auto previous = fs::current_path();
    // The working directory belongs to the whole process, so it is put back before the folder goes
    // away.
    fs::current_path(folder.path());
    write_archive("export.zip", {{"a.json", "{}"}});
    fs::current_path(previous);
    EXPECT_EQ(read_back(slurp(folder / "export.zip")).size(), 1u);
}

}  // namespace
}  // namespace pindle
