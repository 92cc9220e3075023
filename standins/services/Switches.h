#pragma once
// What a test or the demo can change while the stand-in runs: the switches
// that shape the services' answers, and the faults that replace an
// operation's answer once or always.
//
// Plain values; the server holds them under its lock. fromJson/apply refuse
// an unknown key, a value of the wrong type or one out of range with
// std::invalid_argument, so a typo in a test's switch never passes silently.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace velko_services {

struct Switches {
    // expires_in of new tokens, 1 to 86400 seconds; access tokens end then.
    std::int64_t tokenLifetime = 3600;
    // How long an authorization code may wait for its exchange.
    std::int64_t codeLifetime = 60;
    // How many connection-plan asks of a device answer "pending" first.
    std::int64_t pendingCount = 3;
    // The account's access: "active", "invite_required", "suspended",
    // "expired" or "paused". Anything but "active" refuses connection plans.
    std::string accountAccess = "active";
    std::int64_t deviceLimit = 5;
    // Plans carry a VLESS profile beside the WireGuard one.
    bool vless = false;
    // The authorization endpoint answers error=access_denied.
    bool denySignIn = false;
    // Seconds added to the clock of the VPN service's "Date" header.
    std::int64_t clockOffset = 0;
    // The release the update feed offers; empty: the running release, so a
    // check finds nothing newer.
    std::string updateVersion;

    // Changes the members the patch names.
    void apply(const nlohmann::json& patch);
    nlohmann::json toJson() const;
};

struct Fault {
    enum class Kind {
        answer,  // answer with status and body instead
        stall,   // hold the answer for `stallMilliseconds` (0: until the server stops), then answer normally
        close,   // send the status line and headers, then close the connection before the body
    };
    // The operation id of the clients ("postClientConnection", "postOidcToken", ...).
    std::string operation;
    // For "postOidcToken": only requests of this grant type ("refresh_token").
    std::optional<std::string> grantType;
    Kind kind = Kind::answer;
    int status = 500;
    // The raw answer body; sent as application/json when not empty.
    std::string body;
    std::int64_t stallMilliseconds = 0;
    // How many requests it hits; absent: every one.
    std::optional<std::int64_t> times;

    static Fault fromJson(const nlohmann::json& json);
    nlohmann::json toJson() const;
};

}  // namespace velko_services
