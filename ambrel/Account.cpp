#include "ambrel/Account.h"

#include "ambrel/Text.h"

namespace ambrel::account {

using text::is;

bool requiresDisconnect(Text accountStatus) noexcept { return !is(accountStatus, "active"); }

bool deviceRequiresDisconnect(Text deviceStatus) noexcept { return is(deviceStatus, "revoked"); }

bool invalidatesSession(Text errorCode) noexcept {
    return is(errorCode, "unauthorized") || is(errorCode, "signInRequired");
}

bool retainDeviceOnSignOut() noexcept { return true; }

bool cachedProfileAllowed(Text errorCode, Text accountStatus) noexcept {
    // Only a service that could not be reached leaves an earlier profile
    // usable; any answer from the service itself is taken at its word.
    bool unreachable = is(errorCode, "unavailable") || is(errorCode, "api_unreachable") ||
                       is(errorCode, "node_unavailable") || is(errorCode, "serviceUnavailable");
    if (!unreachable) return false;
    return !accountStatus || *accountStatus == "active";
}

}  // namespace ambrel::account

namespace ambrel::updates {

using text::is;

bool completesRecovery(bool resumePending, bool succeeded, Text phase) noexcept {
    return resumePending && succeeded && is(phase, "connected");
}

bool shouldAutoApplyIdle(const IdleFacts& facts) noexcept {
    if (!facts.phase || !facts.version || facts.version->empty()) return false;
    // The same version is never installed automatically twice.
    if (facts.attemptedVersion && *facts.attemptedVersion == *facts.version) return false;
    if (facts.windowVisible) return false;
    if (facts.idleSeconds < minimumIdleSeconds) return false;
    if (*facts.phase == "signedOut" || *facts.phase == "disconnected") return true;
    if (*facts.phase == "connected") return facts.trafficSampled && facts.recentTrafficBytes <= trafficCeilingBytes;
    return false;
}

bool shouldAutoApplyStartup(const StartupFacts& facts) noexcept {
    if (!facts.version || !facts.runningVersion) return false;
    if (facts.version->empty() || !facts.helperReady || facts.blocked) return false;
    if (*facts.version == *facts.runningVersion) return false;
    if (facts.attemptedVersion && *facts.attemptedVersion == *facts.version) return false;
    return true;
}

}  // namespace ambrel::updates
