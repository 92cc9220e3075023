#pragma once
// The one UUID type of every library: 16 bytes as a value, read from the
// canonical 8-4-4-4-12 hexadecimal text in either case and written in upper
// case, so values compare equal however a peer wrote them. A caller whose
// peer expects lower case asks for toLowerString().
//
// A plain value, as thread-safe as an integer. random() throws
// std::runtime_error when the secure generator fails (never predictable
// bytes); nothing else throws except std::bad_alloc.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace platform {

class UUID {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    // The nil UUID (all zero).
    constexpr UUID() noexcept = default;
    constexpr explicit UUID(const Bytes& bytes) noexcept : bytes_(bytes) {}

    // A random (version 4, RFC 4122 variant) UUID from the secure generator.
    static UUID random();
    // The 36-character hyphenated form, either case; nothing else.
    static std::optional<UUID> fromString(std::string_view text);

    const Bytes& bytes() const noexcept { return bytes_; }
    // Upper-case hyphenated text, the form this system stores.
    std::string toString() const;
    // Lower-case hyphenated text, for the peers that write it so.
    std::string toLowerString() const;

    friend auto operator<=>(const UUID&, const UUID&) = default;

private:
    Bytes bytes_{};
};

// JSON writes the upper-case text; reading is left to each module's decoder,
// which reports a malformed value with its own decoding error.
void to_json(nlohmann::json& json, const UUID& uuid);
void to_json(nlohmann::ordered_json& json, const UUID& uuid);

}  // namespace platform

template <>
struct std::hash<platform::UUID> {
    std::size_t operator()(const platform::UUID& uuid) const noexcept;
};
