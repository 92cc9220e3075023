/*
 * Reads clock_gettime for three clock ids behind one interface, each through a shared instance
 * that is built on the first request and handed out again afterwards.
 */
#include "platform/Clock.h"

#include <time.h>

namespace platform {
namespace {

class SystemClock final : public Clock {
public:
    explicit SystemClock(clockid_t id) : id_(id) {}
    duration now() const override {
        timespec value{};
        ::clock_gettime(id_, &value);
        return std::chrono::seconds(value.tv_sec) + std::chrono::nanoseconds(value.tv_nsec);
    }

private:
    clockid_t id_;
};

}  // namespace

// floor rounds towards minus infinity where duration_cast rounds towards zero: -1.5 s gives -2,
// not -1.
std::int64_t Clock::seconds() const { return std::chrono::floor<std::chrono::seconds>(now()).count(); }

std::shared_ptr<Clock> Clock::wall() {
    static const auto clock = std::make_shared<SystemClock>(CLOCK_REALTIME);
    return clock;
}

std::shared_ptr<Clock> Clock::monotonic() {
    static const auto clock = std::make_shared<SystemClock>(CLOCK_MONOTONIC);
    return clock;
}

std::shared_ptr<Clock> Clock::boot() {
    static const auto clock = std::make_shared<SystemClock>(CLOCK_BOOTTIME);
    return clock;
}

}  // namespace platform
