#pragma once
// Reading a diagnostics archive back in tests: the central directory parsed
// straight from the bytes, independently of the writer, and every entry's
// content through libzip's reading side with its consistency check on.
#include <gtest/gtest.h>
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace pindle::testing {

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

inline std::uint16_t u16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b.at(at)) |
                                      (static_cast<unsigned char>(b.at(at + 1)) << 8));
}
inline std::uint32_t u32(const std::string& b, std::size_t at) {
    return static_cast<std::uint32_t>(u16(b, at)) | (static_cast<std::uint32_t>(u16(b, at + 2)) << 16);
}

struct Parsed {
    std::vector<CentralEntry> entries;
    std::uint16_t comment_length = 0;
};

inline Parsed parse_central(const std::string& bytes) {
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
inline std::vector<std::pair<std::string, std::string>> read_back(const std::string& bytes) {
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

inline std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

inline std::uint32_t crc32(const std::string& data) {
    std::uint32_t crc = 0xffffffffu;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

}  // namespace pindle::testing
