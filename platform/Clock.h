#pragma once
// Injectable clocks, so that timing rules are tested in simulated time.
//
// Three system clocks, each an instance of `Clock`:
// - wall (CLOCK_REALTIME): nanoseconds since the Unix epoch; may step;
// - monotonic (CLOCK_MONOTONIC): never steps back, stops while the machine
//   sleeps;
// - boot (CLOCK_BOOTTIME): never steps back and counts through sleep, for
//   deadlines that must pass even when the lid was closed.
// `ManualClock` stands in for any of them and moves only when told.
//
// Thread safety: now() may be called from any thread, also on ManualClock
// while another thread sets or advances it. Never fails: the system clocks
// read clock_gettime, which cannot fail for these ids.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace platform {

class Clock {
public:
    using duration = std::chrono::nanoseconds;

    virtual ~Clock() = default;
    // Time since the clock's origin (the Unix epoch for the wall clock, an
    // unspecified instant for the other two).
    virtual duration now() const = 0;

    // Whole seconds of now(), rounded down (also below the origin).
    std::int64_t seconds() const;

    static std::shared_ptr<Clock> wall();
    static std::shared_ptr<Clock> monotonic();
    static std::shared_ptr<Clock> boot();
};

class ManualClock final : public Clock {
public:
    explicit ManualClock(duration start = std::chrono::hours(1)) : now_(start.count()) {}

    duration now() const override { return duration(now_.load()); }
    void set(duration value) { now_.store(value.count()); }
    void advance(duration length) { now_.fetch_add(length.count()); }

private:
    std::atomic<duration::rep> now_;
};

}  // namespace platform
