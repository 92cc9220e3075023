#pragma once
// What account, device and error statuses imply, and when a staged update may
// install itself. An absent string is std::nullopt.
#include <cstdint>
#include <optional>
#include <string_view>

#include "ambrel/Text.h"

namespace ambrel::account {

using Text = std::optional<std::string_view>;

// These rules are defined here so that the C interface's wrappers compile
// them in place: called out of line, each std::optional argument went through
// memory, and the copy stalled on the stores that had just built it.

inline bool requiresDisconnect(Text accountStatus) noexcept { return !text::is(accountStatus, "active"); }

inline bool deviceRequiresDisconnect(Text deviceStatus) noexcept { return text::is(deviceStatus, "revoked"); }

inline bool invalidatesSession(Text errorCode) noexcept {
    return text::is(errorCode, "unauthorized") || text::is(errorCode, "signInRequired");
}

// Sign-out keeps the device identity: the answer is always true.
inline bool retainDeviceOnSignOut() noexcept { return true; }

inline bool cachedProfileAllowed(Text errorCode, Text accountStatus) noexcept {
    // Only a service that could not be reached leaves an earlier profile
    // usable; any answer from the service itself is taken at its word.
    using text::is;
    bool unreachable = is(errorCode, "unavailable") || is(errorCode, "api_unreachable") ||
                       is(errorCode, "node_unavailable") || is(errorCode, "serviceUnavailable");
    if (!unreachable) return false;
    return !accountStatus || *accountStatus == "active";
}

}  // namespace ambrel::account

namespace ambrel::updates {

using Text = std::optional<std::string_view>;

// Quiet time and tunnel traffic that let an update install without asking.
inline constexpr std::uint64_t minimumIdleSeconds = 900;
inline constexpr std::uint64_t trafficCeilingBytes = 524'288;

bool completesRecovery(bool resumePending, bool succeeded, Text phase) noexcept;

struct IdleFacts {
    Text phase;
    std::uint64_t idleSeconds = 0;
    bool windowVisible = false;
    std::uint64_t recentTrafficBytes = 0;
    bool trafficSampled = false;
    Text version;
    Text attemptedVersion;
};
// Defined here, as the account rules are, so the C wrapper compiles them in
// place.
inline bool shouldAutoApplyIdle(const IdleFacts& facts) noexcept {
    if (!facts.phase || !facts.version || facts.version->empty()) return false;
    // The same version is never installed automatically twice.
    if (facts.attemptedVersion && *facts.attemptedVersion == *facts.version) return false;
    if (facts.windowVisible) return false;
    if (facts.idleSeconds < minimumIdleSeconds) return false;
    if (*facts.phase == "signedOut" || *facts.phase == "disconnected") return true;
    if (*facts.phase == "connected") return facts.trafficSampled && facts.recentTrafficBytes <= trafficCeilingBytes;
    return false;
}

struct StartupFacts {
    Text version;
    Text runningVersion;
    Text attemptedVersion;
    bool helperReady = false;
    bool blocked = false;
};
inline bool shouldAutoApplyStartup(const StartupFacts& facts) noexcept {
    if (!facts.version || !facts.runningVersion) return false;
    if (facts.version->empty() || !facts.helperReady || facts.blocked) return false;
    if (*facts.version == *facts.runningVersion) return false;
    if (facts.attemptedVersion && *facts.attemptedVersion == *facts.version) return false;
    return true;
}

}  // namespace ambrel::updates
