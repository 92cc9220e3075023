#pragma once
// A point in time on the monotonic clock that a wait must not pass.
#include <chrono>

namespace platform {

class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    static Deadline after(Clock::duration duration) { return Deadline(Clock::now() + duration); }
    static Deadline at(Clock::time_point point) { return Deadline(point); }
    // A deadline that never passes.
    static Deadline never() { return Deadline(Clock::time_point::max()); }

    Clock::time_point point() const { return point_; }
    bool expired() const { return Clock::now() >= point_; }
    // Time left, never negative.
    Clock::duration remaining() const {
        auto now = Clock::now();
        return now >= point_ ? Clock::duration::zero() : point_ - now;
    }
    // Milliseconds left, clamped to [0, INT_MAX], for poll() and friends.
    int remainingMilliseconds() const;

private:
    explicit Deadline(Clock::time_point point) : point_(point) {}
    Clock::time_point point_;
};

}  // namespace platform
