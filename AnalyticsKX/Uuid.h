#pragma once
// A 128-bit identifier. Records on the wire carry it in lower case; the
// journal's own JSON keeps the upper-case form.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace AnalyticsKX {

struct UUID {
    std::array<std::uint8_t, 16> bytes{};

    // A random (version 4) identifier from the system's secure generator.
    static UUID random();
    // The canonical 8-4-4-4-12 text in either case; nothing else.
    static std::optional<UUID> parse(std::string_view text);

    std::string lowerText() const;
    std::string upperText() const;

    bool operator==(const UUID&) const = default;
    auto operator<=>(const UUID&) const = default;
};

}  // namespace AnalyticsKX
