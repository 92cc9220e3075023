/*
 * Builds a ZIP in memory with libzip and hands the finished bytes to the atomic file writer.
 * Entries are only registered at first; zip_close does the real writing into a growable buffer
 * source, which is then read back as a string. Two owners clean up on every throw: one for the
 * buffer, one for the archive until it is closed.
 */
#include "desktop/diagnostics/ZipArchive.h"

#include <zip.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "platform/AtomicFile.h"

namespace pindle {
namespace {

// 1980-01-01 00:00:00 in DOS form: day 1, month 1, year 0 since 1980.
constexpr zip_uint16_t dos_date = (0 << 9) | (1 << 5) | 1;
constexpr zip_uint16_t dos_time = 0;
// The upper 16 bits of the external attributes hold the Unix mode: 0100600 is 0x8180, so the value
// is 0x81800000.
constexpr zip_uint32_t unix_regular_0600 = 0100600u << 16;

[[noreturn]] void fail_zip(zip_error_t* error) {
    std::string message = zip_error_strerror(error);
    // Errors of libzip that carry no errno give 0 here, which would read as success in a
    // system_error, so they become EIO.
    int code = zip_error_code_system(error);
    throw std::system_error(code != 0 ? code : EIO, std::generic_category(), "cannot build the archive: " + message);
}

[[noreturn]] void fail_archive(zip_t* archive) { fail_zip(zip_get_error(archive)); }

bool has_high_byte(std::string_view name) {
    // The unsigned type matters: as a signed char, byte 0xC3 would be negative and never exceed
    // 127.
    for (unsigned char c : name)
        if (c > 127) return true;
    return false;
}

struct SourceFree {
    void operator()(zip_source_t* source) const { zip_source_free(source); }
};
struct ArchiveDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};

std::string read_source(zip_source_t* source) {
    zip_stat_t info;
    zip_stat_init(&info);
    if (zip_source_stat(source, &info) != 0) fail_zip(zip_source_error(source));
    if (zip_source_open(source) != 0) fail_zip(zip_source_error(source));
    std::string bytes(static_cast<std::size_t>(info.size), '\0');
    zip_int64_t got = bytes.empty() ? 0 : zip_source_read(source, bytes.data(), bytes.size());
    zip_source_close(source);
    if (got < 0 || static_cast<zip_uint64_t>(got) != info.size) fail_zip(zip_source_error(source));
    return bytes;
}

}  // namespace

std::string zip_archive(const ArchiveEntries& entries) {
    // libzip compares names itself, but only after its own encoding guess;
    // the archive's rule is byte-equal names.
    std::unordered_set<std::string_view> names;
    for (const auto& [name, content] : entries)
        if (!names.insert(name).second) throw std::system_error(EEXIST, std::generic_category(), "Duplicate filename");

    zip_error_t error;
    zip_error_init(&error);
    std::unique_ptr<zip_source_t, SourceFree> buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
    if (!buffer) fail_zip(&error);
    std::unique_ptr<zip_t, ArchiveDiscard> archive(zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error));
    if (!archive) fail_zip(&error);
    // The archive now holds the buffer; keep our reference to read it back after closing.
    zip_source_keep(buffer.get());

    for (const auto& [name, content] : entries) {
        // The 0 means libzip neither copies nor frees the content; it reads it during zip_close,
        // so entries must stay unchanged until then.
        zip_source_t* data = zip_source_buffer(archive.get(), content.data(), content.size(), 0);
        if (data == nullptr) fail_archive(archive.get());
        zip_flags_t encoding = has_high_byte(name) ? ZIP_FL_ENC_UTF_8 : ZIP_FL_ENC_RAW;
        zip_int64_t index = zip_file_add(archive.get(), name.c_str(), data, encoding);
        if (index < 0) {
            // zip_file_add takes over the source only when it succeeds.
            zip_source_free(data);
            fail_archive(archive.get());
        }
        auto at = static_cast<zip_uint64_t>(index);
        if (zip_set_file_compression(archive.get(), at, ZIP_CM_STORE, 0) != 0 ||
            zip_file_set_dostime(archive.get(), at, dos_time, dos_date, 0) != 0 ||
            zip_file_set_external_attributes(archive.get(), at, 0, ZIP_OPSYS_UNIX, unix_regular_0600) != 0)
            fail_archive(archive.get());
    }
    // A failed close leaves the archive open, so its owner still discards it; only after success
    // must that owner let go.
    if (zip_close(archive.get()) != 0) fail_archive(archive.get());
    archive.release();  // zip_close freed it
    return read_source(buffer.get());
}

void write_archive(const std::filesystem::path& target, const ArchiveEntries& entries) {
    platform::writeFileAtomically(target, zip_archive(entries), 0600);
}

}  // namespace pindle
