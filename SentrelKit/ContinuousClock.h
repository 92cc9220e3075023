#pragma once
// The helper's one source of instants and pauses, the continuous clock that
// keeps counting while the computer sleeps. The supervisor, the runtime's
// boot recovery and the daemon's tick take it injected, so tests run every
// timing rule in simulated time (ManualClock).
//
// Thread safety: now() may be called from any thread. A pause resumes on the
// executor of the coroutine that awaits it.
// Failure: a pause that is cancelled through the awaiting coroutine's
// cancellation slot ends with asio::system_error(operation_aborted); no
// other error is raised.
#include <chrono>
#include <cstdint>

#include <asio/awaitable.hpp>

namespace SentrelKit {

class ContinuousClock {
public:
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    // Nanoseconds since an origin of the clock's own (boot, for the real one).
    using time_point = std::chrono::time_point<ContinuousClock, duration>;
    static constexpr bool is_steady = true;

    virtual ~ContinuousClock() = default;
    virtual time_point now() const = 0;
    // Returns once the clock has reached now() plus the duration; a duration
    // of zero or less still suspends once.
    virtual asio::awaitable<void> sleep(duration length) = 0;
};

// CLOCK_BOOTTIME, with pauses on a timer descriptor of the same clock: a
// deadline that passes while the machine sleeps ends the pause at the wake.
class BootTimeClock final : public ContinuousClock {
public:
    time_point now() const override;
    asio::awaitable<void> sleep(duration length) override;

    // The process-wide real clock.
    static BootTimeClock& shared();
};

}  // namespace SentrelKit
