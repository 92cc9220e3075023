// The host library's C functions: each converts its C arguments and calls the
// rule. Every one is noexcept, so nothing can unwind into a C caller.
#include "ambrel/Account.h"
#include "ambrel/Json.h"
#include "ambrel/Lifecycle.h"
#include "ambrel/Preferences.h"
#include "ambrel/Text.h"
#include "ambrel/Timing.h"
#include "ambrel/vpn_client.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

using ambrel::text::argument;

namespace {

using ambrel::text::equals;

// A string that the rule only compares with ASCII names: it is present
// exactly when it equals one, so text that is not UTF-8 and an absent value
// both come out as a value that matches nothing.
//
// The names are literals so their lengths are known here: the string is read
// no further than one byte past the longest name, and each name is then
// compared whole at its own length, which compiles to a length test and a few
// word compares. Matching a byte at a time instead cost about a hundred
// instructions for the longer error codes.
template <std::size_t... Sizes>
std::optional<std::string_view> literal(const char* string, const char (&... names)[Sizes]) noexcept {
    if (string == nullptr) return std::nullopt;
    constexpr std::size_t longest = std::max({Sizes...}) - 1;  // without the NUL
    const std::string_view text(string, strnlen(string, longest + 1));
    for (std::string_view name : {std::string_view(names, Sizes - 1)...}) {
        if (text == name) return name;
    }
    return std::string_view("\xFF");  // no name holds this byte
}

// An account status for rules that tell "active", another status and none
// apart; "active" itself is recognised without reading further.
std::optional<std::string_view> accountStatusArgument(const char* status) noexcept {
    if (status != nullptr && equals(status, "active")) return std::string_view("active");
    return argument(status);
}

}  // namespace

extern "C" {

uint64_t vpn_client_next_retry_delay(uint64_t previousSeconds) noexcept {
    return ambrel::timing::nextRetryDelay(previousSeconds);
}

uint64_t vpn_client_update_check_retry_delay(uint32_t failures) noexcept {
    return ambrel::timing::updateCheckRetryDelay(failures);
}

bool vpn_client_account_refresh_due(uint64_t now, uint64_t lastCheck) noexcept {
    return ambrel::timing::accountRefreshDue(now, lastCheck);
}

bool vpn_client_wants_connection(bool signedIn, bool keepConnected, bool desiredConnected,
                                 bool resumeAfterUpdate) noexcept {
    return ambrel::timing::wantsConnection(signedIn, keepConnected, desiredConnected, resumeAfterUpdate);
}

int32_t vpn_client_command_admission(const char* operation) noexcept {
    return static_cast<int32_t>(ambrel::lifecycle::admission(operation));
}

uint8_t vpn_client_phase_flags(const char* phase) noexcept {
    return ambrel::lifecycle::flags(ambrel::lifecycle::phaseFromName(phase));
}

const char* vpn_client_settled(const char* phase, bool signedIn, const char* accountStatus, bool setupComplete,
                               bool updateRequired, bool tunnelReady) noexcept {
    using namespace ambrel::lifecycle;
    SettleFacts facts{signedIn, accountStatusArgument(accountStatus), setupComplete, updateRequired, tunnelReady};
    return phaseName(settled(phaseFromName(phase), facts));
}

bool vpn_client_account_requires_disconnect(const char* accountStatus) noexcept {
    return ambrel::account::requiresDisconnect(literal(accountStatus, "active"));
}

bool vpn_client_device_requires_disconnect(const char* deviceStatus) noexcept {
    return ambrel::account::deviceRequiresDisconnect(literal(deviceStatus, "revoked"));
}

bool vpn_client_invalidates_session(const char* errorCode) noexcept {
    return ambrel::account::invalidatesSession(literal(errorCode, "unauthorized", "signInRequired"));
}

bool vpn_client_retain_device_on_sign_out(void) noexcept { return ambrel::account::retainDeviceOnSignOut(); }

bool vpn_client_cached_profile_allowed(const char* errorCode, const char* accountStatus) noexcept {
    return ambrel::account::cachedProfileAllowed(
        literal(errorCode, "unavailable", "api_unreachable", "node_unavailable", "serviceUnavailable"),
        accountStatusArgument(accountStatus));
}

bool vpn_client_completes_update_recovery(bool resumePending, bool succeeded, const char* phase) noexcept {
    return ambrel::updates::completesRecovery(resumePending, succeeded, literal(phase, "connected"));
}

// The two update rules below compare versions and nothing else, so they take
// the C strings as they come: each version is walked once for its UTF-8
// check and compared in place, where building views measured every string
// first and compared through memcmp, most of the rule's cost. The answers are
// those of the rules over views: a version that is byte for byte equal to a
// present one is present itself, so only the version that must be present is
// checked.
bool vpn_client_should_auto_apply_idle(const char* phase, uint64_t idleSeconds, bool windowVisible,
                                       uint64_t recentTrafficBytes, bool trafficSampled, const char* version,
                                       const char* attemptedVersion) noexcept {
    using ambrel::text::present;
    using ambrel::text::same;
    if (!present(version) || *version == '\0') return false;
    if (attemptedVersion != nullptr && same(attemptedVersion, version)) return false;
    // The versions have passed: the rule gets a stand-in version and no
    // attempted one, and decides on the phase, idle time and traffic.
    ambrel::updates::IdleFacts facts{literal(phase, "signedOut", "disconnected", "connected"),
                                     idleSeconds,
                                     windowVisible,
                                     recentTrafficBytes,
                                     trafficSampled,
                                     std::string_view("v"),
                                     std::nullopt};
    return ambrel::updates::shouldAutoApplyIdle(facts);
}

bool vpn_client_should_auto_apply_startup(const char* version, const char* runningVersion, const char* attemptedVersion,
                                          bool helperReady, bool blocked) noexcept {
    using ambrel::text::present;
    using ambrel::text::same;
    if (!helperReady || blocked) return false;
    if (!present(version) || *version == '\0' || !present(runningVersion)) return false;
    if (same(version, runningVersion)) return false;
    return attemptedVersion == nullptr || !same(attemptedVersion, version);
}

char* vpn_client_recover_preferences(const char* storedPreferences, const char* defaultPreferences) noexcept {
    // A stored value that is not UTF-8 is read as empty text, which carries
    // nothing over; exhausted memory ends the process here.
    auto repaired = ambrel::preferences::recover(argument(storedPreferences), argument(defaultPreferences));
    if (!repaired) return nullptr;
    char* owned = ambrel::json::ownedCopy(*repaired);
    if (owned == nullptr) std::abort();
    return owned;
}

}  // extern "C"
