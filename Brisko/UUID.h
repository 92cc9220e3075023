#pragma once
// A UUID as a value: 16 bytes, read from hyphenated text in either case and
// always written in upper case, so values compare equal however a peer wrote
// them.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace Brisko {

class UUID {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    // The nil UUID (all zero).
    constexpr UUID() noexcept = default;
    constexpr explicit UUID(const Bytes& bytes) noexcept : bytes_(bytes) {}

    // The 36-character 8-4-4-4-12 hexadecimal form, either case; nothing else.
    static std::optional<UUID> fromString(std::string_view text);

    const Bytes& bytes() const noexcept { return bytes_; }
    // Upper-case hyphenated text.
    std::string toString() const;

    friend auto operator<=>(const UUID&, const UUID&) = default;

    // JSON: the upper-case text; decoding accepts either case and fails with a
    // data-corrupted DecodingError for anything that is not a UUID.
    static UUID fromJson(const nlohmann::json& value);

private:
    Bytes bytes_{};
};

void to_json(nlohmann::json& json, const UUID& uuid);
void to_json(nlohmann::ordered_json& json, const UUID& uuid);

}  // namespace Brisko

template <>
struct std::hash<Brisko::UUID> {
    std::size_t operator()(const Brisko::UUID& uuid) const noexcept;
};
