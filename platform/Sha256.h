#pragma once
// SHA-256 through OpenSSL, in one call or incrementally for streams.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);
// Lower-case hexadecimal of a digest or of any bytes.
std::string toHex(std::span<const std::uint8_t> bytes);
std::string sha256Hex(std::string_view bytes);

// Hashes a file read from an already opened descriptor (so the bytes hashed
// are those of the file the caller checked, not of a later replacement).
Sha256Digest sha256File(int fd);
Sha256Digest sha256File(const std::filesystem::path& path);

class Sha256Hasher {
public:
    Sha256Hasher();
    ~Sha256Hasher();
    Sha256Hasher(const Sha256Hasher&) = delete;
    Sha256Hasher& operator=(const Sha256Hasher&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes);
    // Ends the hash; the hasher may not be updated afterwards.
    Sha256Digest finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace platform
