/*
 * Translates phases between the enum and the names the policy core uses, and serialises the
 * coordinator's operations. A command first awaits run(), which asks the core for an admission
 * code and waits for, cancels or refuses in favour of the running task; it then calls runIfIdle(),
 * which stores its body as task_. The body's wrapper clears task_ and userBusy_ when it ends.
 * generation_ tells a resumed waiter whether a superseding command came in during its wait.
 */
#include "Morvik/HostOperations.h"

#include <array>
#include <exception>
#include <utility>

#include "Morvik/Cancelled.h"
#include "Morvik/NativeError.h"
#include "ambrel/vpn_client.h"

namespace Morvik {
namespace {

// The one source for both lookup directions and for `cases`. The size must grow with the rows: a
// missing row would still compile and leave a {loading, ""} entry, so that the empty text would be
// read as a phase.
constexpr std::array<std::pair<HostPhase, std::string_view>, 13> names{{
    {HostPhase::loading, "loading"},
    {HostPhase::signedOut, "signedOut"},
    {HostPhase::signingIn, "signingIn"},
    {HostPhase::access, "access"},
    {HostPhase::setup, "setup"},
    {HostPhase::update, "update"},
    {HostPhase::disconnected, "disconnected"},
    {HostPhase::connecting, "connecting"},
    {HostPhase::connected, "connected"},
    {HostPhase::disconnecting, "disconnecting"},
    {HostPhase::updating, "updating"},
    {HostPhase::restarting, "restarting"},
    {HostPhase::uninstalled, "uninstalled"},
}};

constexpr auto cases = [] {
    std::array<HostPhase, names.size()> all{};
    for (std::size_t i = 0; i < names.size(); ++i) all[i] = names[i].first;
    return all;
}();

// The admission codes of the policy core.
constexpr std::int32_t waitForRunning = 1;
constexpr std::int32_t supersedeRunning = 2;

}  // namespace

std::string_view toString(HostPhase phase) {
    for (const auto& [value, name] : names) {
        if (value == phase) return name;
    }
    return "loading";
}

std::optional<HostPhase> hostPhaseFromString(std::string_view text) {
    for (const auto& [value, name] : names) {
        if (name == text) return value;
    }
    return std::nullopt;
}

std::span<const HostPhase> allHostPhases() { return cases; }

// The temporary string supplies the terminating NUL and lives until the call has returned.
std::uint8_t flags(HostPhase phase) { return vpn_client_phase_flags(std::string(toString(phase)).c_str()); }

// A missing access value reaches the core as a null pointer, which keeps it distinct from an empty
// string.
HostPhase settled(HostPhase current, bool signedIn, const std::optional<std::string>& access, bool setupComplete,
                  bool updateRequired, bool connected) {
    const char* name = vpn_client_settled(std::string(toString(current)).c_str(), signedIn,
                                          access ? access->c_str() : nullptr, setupComplete, updateRequired, connected);
    // The core answers one of the thirteen names; anything else would be a
    // core fault, shown as the neutral phase.
    return hostPhaseFromString(name ? name : "").value_or(HostPhase::loading);
}

asio::awaitable<void> HostOperations::run(std::string operation) {
    const auto code = vpn_client_command_admission(operation.c_str());
    if (code == waitForRunning) {
        const auto remembered = generation_;
        while (task_) {
            // A copy of the handle, because the finishing body resets task_ while this coroutine
            // is still waiting.
            Task running = *task_;
            co_await running.wait();
            if (generation_ != remembered) throw Cancelled();
        }
        co_return;
    }
    if (code == supersedeRunning) {
        // Raising the generation first overtakes all earlier waiters. With generation 4, a "quit"
        // makes it 5: a "connect" that remembered 4 wakes up and raises Cancelled, and a second
        // superseding command makes it 6, so the first one raises busy.
        const auto remembered = ++generation_;
        while (task_) {
            Task running = *task_;
            running.cancel();
            co_await running.wait();
            if (generation_ != remembered) throw NativeException(NativeError::busy);
        }
        co_return;
    }
    if (!task_) co_return;
    if (userBusy_) throw NativeException(NativeError::busy);
    const auto remembered = generation_;
    Task running = *task_;
    running.cancel();
    co_await running.wait();
    // This path waits only once and leaves the generation alone. If another operation has started
    // meanwhile, the command is refused rather than queued behind it.
    if (generation_ != remembered || task_) throw NativeException(NativeError::busy);
}

asio::awaitable<void> HostOperations::runIfIdle(bool userBusy, Task::Body body) {
    if (task_) throw NativeException(NativeError::busy);
    Task task = runtime_.spawn([this, body = std::move(body)]() -> asio::awaitable<void> {
        std::exception_ptr failure;
        try {
            co_await body();
        } catch (...) {
            failure = std::current_exception();
        }
        // The operation is over before anyone waiting for it resumes.
        task_.reset();
        userBusy_ = false;
        if (failure) std::rethrow_exception(failure);
    });
    // Set after spawn(), which relies on the body not starting inside that call; otherwise its
    // reset of task_ would come first and a finished task would be stored here.
    task_ = task;
    userBusy_ = userBusy;
    co_await task.value();
}

asio::awaitable<void> HostOperations::cancelBackground() {
    if (!task_ || userBusy_) co_return;
    Task running = *task_;
    running.cancel();
    co_await running.wait();
}

}  // namespace Morvik
