#include "ambrel/Lifecycle.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "ambrel/Text.h"

namespace ambrel::lifecycle {

namespace {

struct PhaseEntry {
    std::string_view name;  // over a literal, so data() is NUL-terminated
    std::uint8_t flags;
};

// In the enumeration's order.
constexpr std::array<PhaseEntry, 13> phases{{
    {"loading", inTransition | cancelsOnboarding},
    {"signedOut", cancelsOnboarding},
    {"signingIn", cancelsOnboarding},
    {"access", cancelsOnboarding},
    {"setup", cancelsOnboarding},
    {"update", cancelsOnboarding},
    {"disconnected", cancelsOnboarding},
    {"connecting", inTransition | cancelsOnboarding},
    {"connected", 0},
    {"disconnecting", inTransition | cancelsOnboarding},
    {"updating", skipsSupervision | inTransition},
    {"restarting", skipsSupervision | inTransition},
    {"uninstalled", inTransition},
}};

constexpr std::size_t longestName =
    std::max_element(phases.begin(), phases.end(), [](auto& a, auto& b) { return a.name.size() < b.name.size(); })
        -> name.size();

// Takes a plain view, which travels in registers: the public overloads'
// std::optional<std::string_view> is passed through memory, and rebuilding it
// there stalled every C-string lookup on a store that the load could not use.
std::optional<Phase> phaseFromView(std::string_view name) noexcept {
    // The length picks at most three candidates, so a lookup costs one or
    // two comparisons.
    auto match = [&](Phase phase) -> std::optional<Phase> {
        if (name == phases[static_cast<std::size_t>(phase)].name) return phase;
        return std::nullopt;
    };
    switch (name.size()) {
        case 5:
            return match(Phase::setup);
        case 6:
            return name[0] == 'a' ? match(Phase::access) : match(Phase::update);
        case 7:
            return match(Phase::loading);
        case 8:
            return match(Phase::updating);
        case 9:
            if (name[0] == 'c') return match(Phase::connected);
            return name[4] == 'e' ? match(Phase::signedOut) : match(Phase::signingIn);
        case 10:
            return name[0] == 'c' ? match(Phase::connecting) : match(Phase::restarting);
        case 11:
            return match(Phase::uninstalled);
        case 12:
            return match(Phase::disconnected);
        case 13:
            return match(Phase::disconnecting);
        default:
            return std::nullopt;
    }
}

}  // namespace

std::optional<Phase> phaseFromName(std::optional<std::string_view> name) noexcept {
    if (!name) return std::nullopt;
    return phaseFromView(*name);
}

std::optional<Phase> phaseFromName(const char* name) noexcept {
    if (name == nullptr) return std::nullopt;
    // Reading one byte past the longest name is enough to tell every longer
    // text apart; the length then picks the candidate and one whole-name
    // compare decides; walking each candidate a byte at a time cost about a
    // hundred instructions a call. Text that is not UTF-8 equals no name, so
    // it needs no check.
    return phaseFromView(std::string_view(name, strnlen(name, longestName + 1)));
}

const char* phaseName(Phase phase) noexcept { return phases[static_cast<std::size_t>(phase)].name.data(); }

std::uint8_t flags(std::optional<Phase> phase) noexcept {
    return phase ? phases[static_cast<std::size_t>(*phase)].flags : 0;
}

Admission admission(std::optional<std::string_view> operation) noexcept {
    if (!operation) return Admission::exclusive;
    // Dispatch on the length first: most operations are neither waiting
    // nor superseding and fall out after one comparison at most.
    auto supersedes = [&](std::string_view name) {
        return *operation == name ? Admission::supersede : Admission::exclusive;
    };
    switch (operation->size()) {
        case 4:
            return supersedes("quit");
        case 7:
            return *operation == "connect" ? Admission::wait : supersedes("signOut");
        case 9:
            return supersedes("uninstall");
        case 10:
            return supersedes("disconnect");
        case 12:
            return supersedes("cancelSignIn");
        case 13:
            return supersedes("switchAccount");
        case 16:
            return supersedes("cancelOnboarding");
        default:
            return Admission::exclusive;
    }
}

Admission admission(const char* operation) noexcept {
    if (operation == nullptr) return Admission::exclusive;
    using text::equals;
    switch (operation[0]) {
        case 'c':
            if (equals(operation, "connect")) return Admission::wait;
            return equals(operation, "cancelSignIn") || equals(operation, "cancelOnboarding") ? Admission::supersede
                                                                                              : Admission::exclusive;
        case 'd':
            return equals(operation, "disconnect") ? Admission::supersede : Admission::exclusive;
        case 'q':
            return equals(operation, "quit") ? Admission::supersede : Admission::exclusive;
        case 's':
            return equals(operation, "signOut") || equals(operation, "switchAccount") ? Admission::supersede
                                                                                      : Admission::exclusive;
        case 'u':
            return equals(operation, "uninstall") ? Admission::supersede : Admission::exclusive;
        default:
            return Admission::exclusive;
    }
}

}  // namespace ambrel::lifecycle
