#pragma once
// Writes test archives entry by entry with exact names, Unix modes and
// types, and can then damage the written bytes the way a hostile archive
// would: rename an entry in place (to make duplicates), or change the size
// or CRC that an entry's headers declare.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace SentrelKit::testing {

class ZipWriter {
public:
    explicit ZipWriter(std::filesystem::path path) : path_(std::move(path)) {
        int error = 0;
        zip_ = zip_open(path_.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        if (zip_ == nullptr) throw std::runtime_error("zip_open failed");
    }
    ~ZipWriter() {
        if (zip_ != nullptr) zip_discard(zip_);
        for (auto* copy : sources_) delete[] copy;
    }
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // mode carries the type bits (S_IFREG, S_IFLNK, S_IFIFO, ...); a link's
    // content is its target. deflate compresses the member.
    ZipWriter& add(const std::string& name, const std::string& content, mode_t mode = S_IFREG | 0644,
                   bool deflate = false) {
        auto* copy = new char[content.size() + 1];
        std::memcpy(copy, content.data(), content.size());
        zip_source_t* source = zip_source_buffer(zip_, copy, content.size(), 0);
        sources_.emplace_back(copy);
        zip_int64_t index = zip_file_add(zip_, name.c_str(), source, ZIP_FL_ENC_RAW);
        if (index < 0) {
            zip_source_free(source);
            throw std::runtime_error("zip_file_add failed for " + name);
        }
        zip_set_file_compression(zip_, static_cast<zip_uint64_t>(index), deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
        attributes(index, mode);
        return *this;
    }
    ZipWriter& folder(const std::string& name, mode_t mode = S_IFDIR | 0755) {
        zip_int64_t index = zip_dir_add(zip_, name.c_str(), ZIP_FL_ENC_RAW);
        if (index < 0) throw std::runtime_error("zip_dir_add failed for " + name);
        attributes(index, mode);
        return *this;
    }
    ZipWriter& link(const std::string& name, const std::string& target) { return add(name, target, S_IFLNK | 0777); }

    // Writes the archive; after this only the patches below apply.
    void close() {
        if (zip_close(zip_) != 0) throw std::runtime_error("zip_close failed");
        zip_ = nullptr;
        for (auto* copy : sources_) delete[] copy;
        sources_.clear();
    }

    // Renames every header of `from` to `to` (same length) in the bytes.
    void rename(const std::string& from, const std::string& to) {
        ASSERT_EQ(from.size(), to.size());
        patch(from, [&](std::string& bytes, std::size_t header, std::size_t nameAt) {
            (void)header;
            bytes.replace(nameAt, to.size(), to);
        });
    }
    // Sets the uncompressed size that both headers of the entry declare.
    void declareSize(const std::string& name, std::uint32_t size) {
        patch(name, [&](std::string& bytes, std::size_t header, std::size_t) {
            put(bytes, header + (central(bytes, header) ? 24 : 22), size);
        });
    }
    // Sets the CRC that both headers of the entry declare.
    void declareCrc(const std::string& name, std::uint32_t crc) {
        patch(name, [&](std::string& bytes, std::size_t header, std::size_t) {
            put(bytes, header + (central(bytes, header) ? 16 : 14), crc);
        });
    }

private:
    void attributes(zip_int64_t index, mode_t mode) {
        zip_file_set_external_attributes(zip_, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(mode) << 16);
    }
    static bool central(const std::string& bytes, std::size_t header) { return bytes[header + 2] == 0x01; }
    static void put(std::string& bytes, std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
    static std::uint16_t get16(const std::string& bytes, std::size_t at) {
        return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                          (static_cast<unsigned char>(bytes[at + 1]) << 8));
    }
    template <typename Edit>
    void patch(const std::string& name, Edit edit) {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream buffer;
        buffer << in.rdbuf();
        std::string bytes = buffer.str();
        int found = 0;
        for (std::size_t at = 0; at + 46 <= bytes.size(); ++at) {
            if (bytes.compare(at, 4, "PK\x03\x04") == 0 && get16(bytes, at + 26) == name.size() &&
                bytes.compare(at + 30, name.size(), name) == 0) {
                edit(bytes, at, at + 30);
                ++found;
            } else if (bytes.compare(at, 4, "PK\x01\x02") == 0 && get16(bytes, at + 28) == name.size() &&
                       bytes.compare(at + 46, name.size(), name) == 0) {
                edit(bytes, at, at + 46);
                ++found;
            }
        }
        ASSERT_EQ(found, 2) << name;
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;
    }

    std::filesystem::path path_;
    zip_t* zip_ = nullptr;
    std::vector<char*> sources_;
};

}  // namespace SentrelKit::testing
