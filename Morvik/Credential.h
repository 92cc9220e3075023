#pragma once
// The signed-in session as the vault keeps it under "session".
//
// `expiresAt` is seconds since 2001-01-01 00:00:00 UTC (the reference date of
// the record format, not the Unix epoch), a double kept exactly as read, so
// a stored fraction round-trips bit for bit. Decoding requires all five
// members and ignores others (Brisko::DecodingError otherwise). The tokens
// are secrets: nothing here prints or logs them.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace Morvik {

struct Credential {
    // Seconds from the Unix epoch to the record format's reference date.
    static constexpr double referenceDateOffset = 978307200.0;

    std::int64_t userID = 0;
    std::string username;
    std::string accessToken;
    std::string refreshToken;
    double expiresAt = 0;

    friend bool operator==(const Credential&, const Credential&) = default;

    double expiresAtUnix() const { return expiresAt + referenceDateOffset; }
    static double fromUnix(double seconds) { return seconds - referenceDateOffset; }

    nlohmann::ordered_json toJson() const;
    static Credential fromJson(const nlohmann::json& json);
};

}  // namespace Morvik
