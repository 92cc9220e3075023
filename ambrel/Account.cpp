#include "ambrel/Account.h"

#include "ambrel/Text.h"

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
