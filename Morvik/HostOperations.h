#pragma once
// Command admission and the phases the user interface shows.
//
// HostOperations is the coordinator's serialiser: every user command and
// every background step becomes its single running operation. Admission
// (`run`) asks the policy core how a command treats a running operation:
// wait for it ("connect"), supersede it ("quit", "signOut", ...), or refuse
// while a user command runs (everything else). `runIfIdle` then makes the
// body the running operation.
//
// Thread safety: main thread only, like all coordinator state; every method
// is a coroutine on the main queue. No locks: a waiter compares `generation`
// before and after each wait to learn whether it was overtaken.
// Ordering guarantees the coordinator relies on:
// - runIfIdle records the task and userBusy before its first suspension, and
//   the body starts only after the caller returns to the loop;
// - a caller resumed from a successful `run` reaches `runIfIdle` with no
//   suspension in between, so no other command slips in.
// Failures: NativeException(busy) when refused; Cancelled for a waiting
// "connect" that a superseding command overtook; runIfIdle raises the body's
// own failure, or busy when the body never ran, which the caller must put
// into its reply rather than drop. Cancellation of a body is cooperative and admission always
// waits for the body's actual end.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "Morvik/Runtime.h"
#include "Morvik/Task.h"

namespace Morvik {

enum class HostPhase {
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

std::string_view toString(HostPhase phase);
// Exact names only.
std::optional<HostPhase> hostPhaseFromString(std::string_view text);
std::span<const HostPhase> allHostPhases();

// The phase flags the policy core computes.
namespace PhaseFlag {
inline constexpr std::uint8_t pausesBackground = 1;
inline constexpr std::uint8_t blocksRoutingChanges = 2;
inline constexpr std::uint8_t allowsCancelOnboarding = 4;
}  // namespace PhaseFlag

std::uint8_t flags(HostPhase phase);
// The resting phase that follows from the facts.
HostPhase settled(HostPhase current, bool signedIn, const std::optional<std::string>& access, bool setupComplete,
                  bool updateRequired, bool connected);

class HostOperations {
public:
    explicit HostOperations(Runtime& runtime) : runtime_(runtime) {}
    HostOperations(const HostOperations&) = delete;
    HostOperations& operator=(const HostOperations&) = delete;

    // Returns when the command may start.
    asio::awaitable<void> run(std::string operation);
    // Runs the body as the operation and returns its outcome; busy at once
    // while any operation runs. The body inherits the caller's TaskContext.
    asio::awaitable<void> runIfIdle(bool userBusy, Task::Body body);
    // Cancels a running background step and waits for its end; nothing
    // while a user command runs.
    asio::awaitable<void> cancelBackground();

    std::uint64_t generation() const { return generation_; }
    // The coordinator's own supersession, when the user session turns
    // inactive.
    void advanceGeneration() { ++generation_; }
    const std::optional<Task>& task() const { return task_; }
    bool userBusy() const { return userBusy_; }

private:
    Runtime& runtime_;
    std::uint64_t generation_ = 0;
    std::optional<Task> task_;
    bool userBusy_ = false;
};

}  // namespace Morvik
