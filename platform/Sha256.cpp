/*
 * Wraps an OpenSSL digest context that takes bytes piece by piece and yields one 32-byte digest.
 * The one-call functions and the file readers build a local hasher, feed it and finish it, and
 * failures come out as exceptions. A hasher serves a single message: finish() ends it for good,
 * with no way to restart.
 */
#include "platform/Sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace platform {

struct Sha256Hasher::State {
    EVP_MD_CTX* context = nullptr;
    bool finished = false;
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
    state_->context = EVP_MD_CTX_new();
    if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) {
        // A constructor that throws gets no destructor call, so the context is released here;
        // EVP_MD_CTX_free accepts null when the allocation itself failed.
        EVP_MD_CTX_free(state_->context);
        throw std::runtime_error("SHA-256 is not available");
    }
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(state_->context); }

void Sha256Hasher::update(std::span<const std::uint8_t> bytes) {
    if (state_->finished) throw std::logic_error("SHA-256 hasher used after finish");
    // An empty span may have a null data(), so it is skipped; a hasher fed nothing still gives the
    // valid digest of the empty message.
    if (!bytes.empty() && EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()) != 1) {
        throw std::runtime_error("SHA-256 update failed");
    }
}

void Sha256Hasher::update(std::string_view bytes) {
    update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Sha256Digest Sha256Hasher::finish() {
    if (state_->finished) throw std::logic_error("SHA-256 hasher finished twice");
    // Set before the final step, so the hasher counts as ended even when that step throws.
    state_->finished = true;
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(state_->context, digest.data(), &length) != 1 || length != digest.size()) {
        throw std::runtime_error("SHA-256 finish failed");
    }
    return digest;
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
    Sha256Hasher hasher;
    hasher.update(bytes);
    return hasher.finish();
}

Sha256Digest sha256(std::string_view bytes) {
    Sha256Hasher hasher;
    hasher.update(bytes);
    return hasher.finish();
}

std::string toHex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    // High half first: 0xAF gives index 10, then 15, so "af".
    for (auto b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 0x0F]);
    }
    return text;
}

std::string sha256Hex(std::string_view bytes) { return toHex(sha256(bytes)); }

// Hashes from the descriptor's current offset to the end of the file and leaves the offset there;
// the caller rewinds if needed and still owns fd.
Sha256Digest sha256File(int fd) {
    Sha256Hasher hasher;
    std::uint8_t buffer[64 * 1024];
    for (;;) {
        ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            // An interrupted read delivered nothing, so repeating it loses no bytes.
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "cannot read file to hash");
        }
        if (count == 0) break;
        hasher.update(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(count)));
    }
    return hasher.finish();
}

Sha256Digest sha256File(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    // A plain int closes nothing by itself, so both ways out must close it.
    try {
        auto digest = sha256File(fd);
        ::close(fd);
        return digest;
    } catch (...) {
        ::close(fd);
        throw;
    }
}

}  // namespace platform
