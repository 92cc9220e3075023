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

#include "platform/AtomicFile.h"
#include "platform/tests/TempFolder.h"

namespace pindle {
namespace {

namespace fs = std::filesystem;

// One central-directory record as the bytes say, read without libzip so the
// header fields are checked independently of the writer.
struct CentralEntry {
    std::uint16_t made_by = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t time = 0;
    std::uint16_t date = 0;
    std::uint32_t crc = 0;
    std::uint32_t external = 0;
    std::string name;
};

std::uint16_t u16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b.at(at)) |
                                      (static_cast<unsigned char>(b.at(at + 1)) << 8));
}
std::uint32_t u32(const std::string& b, std::size_t at) {
    return static_cast<std::uint32_t>(u16(b, at)) | (static_cast<std::uint32_t>(u16(b, at + 2)) << 16);
}

struct Parsed {
    std::vector<CentralEntry> entries;
    std::uint16_t comment_length = 0;
};

Parsed parse_central(const std::string& bytes) {
    auto end = bytes.rfind(std::string("PK\x05\x06", 4));
    EXPECT_NE(end, std::string::npos);
    Parsed parsed;
    std::uint16_t count = u16(bytes, end + 10);
    std::size_t at = u32(bytes, end + 16);
    parsed.comment_length = u16(bytes, end + 20);
    for (std::uint16_t i = 0; i < count; ++i) {
        EXPECT_EQ(u32(bytes, at), 0x02014b50u);
        CentralEntry e;
        e.made_by = u16(bytes, at + 4);
        e.flags = u16(bytes, at + 8);
        e.method = u16(bytes, at + 10);
        e.time = u16(bytes, at + 12);
        e.date = u16(bytes, at + 14);
        e.crc = u32(bytes, at + 16);
        std::uint16_t name_length = u16(bytes, at + 28);
        std::uint16_t extra = u16(bytes, at + 30);
        std::uint16_t comment = u16(bytes, at + 32);
        e.external = u32(bytes, at + 38);
        e.name = bytes.substr(at + 46, name_length);
        parsed.entries.push_back(e);
        at += 46 + name_length + extra + comment;
    }
    return parsed;
}

// Every entry's content as libzip's reading side returns it, with its
// consistency check on and each entry read to the end (which verifies the CRC).
std::vector<std::pair<std::string, std::string>> read_back(const std::string& bytes) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (archive == nullptr) {
        zip_source_free(source);
        ADD_FAILURE() << zip_error_strerror(&error);
        return {};
    }
    std::vector<std::pair<std::string, std::string>> out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t info;
        zip_stat_index(archive, i, 0, &info);
        zip_file_t* file = zip_fopen_index(archive, i, 0);
        std::string content(info.size, '\0');
        zip_int64_t got = content.empty() ? 0 : zip_fread(file, content.data(), content.size());
        char extra;
        EXPECT_EQ(zip_fread(file, &extra, 1), 0) << "CRC or length mismatch in " << info.name;
        EXPECT_EQ(got, static_cast<zip_int64_t>(info.size));
        zip_fclose(file);
        out.emplace_back(zip_get_name(archive, i, ZIP_FL_ENC_RAW), content);
    }
    zip_close(archive);
    return out;
}

std::uint32_t crc32(const std::string& data) {
    std::uint32_t crc = 0xffffffffu;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

TEST(ZipArchiveTests, EntriesAreStoredDatedInNineteenEightyAndPrivateOnUnix) {
    ArchiveEntries entries{{"status.json", "{\n  \"state\": {}\n}"},
                           {"timeline.jsonl", ""},
                           {"caf\xc3\xa9.json", "{}"},
                           {"big.bin", std::string(200'000, 'x')}};
    std::string bytes = zip_archive(entries);
    auto parsed = parse_central(bytes);
    EXPECT_EQ(parsed.comment_length, 0);
    ASSERT_EQ(parsed.entries.size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = parsed.entries[i];
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.name, entries[i].first);
        EXPECT_EQ(e.method, 0);
        EXPECT_EQ(e.date, 0x21);  // 1980-01-01
        EXPECT_EQ(e.time, 0);
        EXPECT_EQ(e.made_by >> 8, 3);  // Unix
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
        EXPECT_EQ(std::string(error.what()).rfind("Duplicate filename", 0), 0u) << error.what();
    }
    EXPECT_EQ(slurp(target), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

TEST(ZipArchiveTests, TheFileIsPrivateWhateverTheUmaskAndReplacesTheOldOne) {
    platform::testing::TempFolder folder;
    auto target = folder / "export.zip";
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
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{64 * 1024, 64 * 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        try {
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
    fs::current_path(folder.path());
    write_archive("export.zip", {{"a.json", "{}"}});
    fs::current_path(previous);
    EXPECT_EQ(read_back(slurp(folder / "export.zip")).size(), 1u);
}

}  // namespace
}  // namespace pindle
