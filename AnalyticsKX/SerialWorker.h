#pragma once
// One serial work queue on a thread of its own, with one repeating timer
// whose handler runs on the same thread between work items.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace AnalyticsKX {

class SerialWorker {
public:
    using Clock = std::chrono::steady_clock;

    SerialWorker();
    ~SerialWorker();  // stops and joins
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    // Runs `item` after everything posted before it. Ignored once stopped.
    void post(std::function<void()> item);
    // Fires `handler` first after `first`, then every `period`.
    void startTimer(Clock::duration first, Clock::duration period, std::function<void()> handler);
    void cancelTimer();
    // Ends the thread after the item running now; items still waiting are dropped.
    void stop();

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> items_;
    bool stopping_ = false;
    std::optional<Clock::time_point> nextFire_;
    Clock::duration period_{};
    std::function<void()> timer_;
    std::thread thread_;
};

}  // namespace AnalyticsKX
