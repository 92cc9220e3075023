#pragma once
// What account, device and error statuses imply, and when a staged update may
// install itself. An absent string is std::nullopt.
#include <cstdint>
#include <optional>
#include <string_view>

namespace ambrel::account {

using Text = std::optional<std::string_view>;

bool requiresDisconnect(Text accountStatus) noexcept;
bool deviceRequiresDisconnect(Text deviceStatus) noexcept;
bool invalidatesSession(Text errorCode) noexcept;
// Sign-out keeps the device identity: the answer is always true.
bool retainDeviceOnSignOut() noexcept;
bool cachedProfileAllowed(Text errorCode, Text accountStatus) noexcept;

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
bool shouldAutoApplyIdle(const IdleFacts& facts) noexcept;

struct StartupFacts {
    Text version;
    Text runningVersion;
    Text attemptedVersion;
    bool helperReady = false;
    bool blocked = false;
};
bool shouldAutoApplyStartup(const StartupFacts& facts) noexcept;

}  // namespace ambrel::updates
