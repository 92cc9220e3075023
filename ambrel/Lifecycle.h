#pragma once
// Phases the host shows, their properties, the phase the host settles in and
// how a new command relates to one that still runs.
#include <cstdint>
#include <optional>
#include <string_view>

namespace ambrel::lifecycle {

enum class Phase : std::uint8_t {
    loading,
    signedOut,
    signingIn,
    access,
    setup,
    update,
    disconnected,
    connecting,
    connected,
    disconnecting,
    updating,
    restarting,
    uninstalled,
};

// The phase an exact, case-sensitive name denotes; nothing for any other text.
std::optional<Phase> phaseFromName(std::optional<std::string_view> name) noexcept;

// The same for a C string; text that is not UTF-8 names no phase either.
std::optional<Phase> phaseFromName(const char* name) noexcept;

// The phase's name, in static storage that lives as long as the process.
const char* phaseName(Phase phase) noexcept;

// Bits of the phase flags.
inline constexpr std::uint8_t skipsSupervision = 1;   // no supervision step, no update-status polling
inline constexpr std::uint8_t inTransition = 2;       // routing changes are refused as busy
inline constexpr std::uint8_t cancelsOnboarding = 4;  // "cancelOnboarding" is carried out

// The flags of a phase; 0 for an unknown one.
std::uint8_t flags(std::optional<Phase> phase) noexcept;

struct SettleFacts {
    bool signedIn = false;
    std::optional<std::string_view> accountStatus;
    bool setupComplete = false;
    bool updateRequired = false;
    bool tunnelReady = false;
};

// The resting phase once nothing is in progress. Inline, so the C wrapper
// decides in place instead of passing the facts through memory.
inline Phase settled(std::optional<Phase> phase, const SettleFacts& facts) noexcept {
    if (!phase) return Phase::loading;
    if (*phase == Phase::uninstalled) return Phase::uninstalled;
    if (!facts.signedIn) return Phase::signedOut;
    Phase ready = facts.tunnelReady ? Phase::connected : Phase::disconnected;
    if (facts.accountStatus) {
        if (*facts.accountStatus != "active") return Phase::access;
        if (facts.updateRequired) return Phase::update;
        if (!facts.setupComplete) return Phase::setup;
        return ready;
    }
    // Without a known account status an unfinished set-up waits on the
    // account first, before any required update.
    if (!facts.setupComplete) return Phase::access;
    if (facts.updateRequired) return Phase::update;
    return ready;
}

enum class Admission : std::int32_t {
    exclusive = 0,  // runs only when no user command runs
    wait = 1,       // waits for the running command to end
    supersede = 2,  // cancels the running command
};

Admission admission(std::optional<std::string_view> operation) noexcept;
Admission admission(const char* operation) noexcept;

}  // namespace ambrel::lifecycle
