/*
 * One mutex guards the item queue, the timer and the stop flag. Callers change them and wake the
 * thread, which takes one piece of work at a time and runs it with the mutex released, so an item
 * may post more work. Waiting items go before a due timer, so a long queue holds the timer back.
 */
#include "AnalyticsKX/SerialWorker.h"

namespace AnalyticsKX {

namespace {

// The queue outlives any one item: an item that fails ends, the queue goes on.
void runGuarded(const std::function<void()>& item) {
    try {
        item();
    } catch (...) {}
}

}  // namespace

SerialWorker::SerialWorker() : thread_([this] { run(); }) {}

SerialWorker::~SerialWorker() { stop(); }

void SerialWorker::post(std::function<void()> item) {
    {
        std::lock_guard guard(mutex_);
        if (stopping_) return;
        items_.push_back(std::move(item));
    }
    wake_.notify_one();
}

void SerialWorker::startTimer(Clock::duration first, Clock::duration period, std::function<void()> handler) {
    {
        std::lock_guard guard(mutex_);
        nextFire_ = Clock::now() + first;
        period_ = period;
        timer_ = std::move(handler);
    }
    wake_.notify_one();
}

void SerialWorker::cancelTimer() {
    std::lock_guard guard(mutex_);
    // No wake is needed: at the old deadline the thread finds no timer and goes back to waiting.
    nextFire_.reset();
    timer_ = nullptr;
}

void SerialWorker::stop() {
    {
        std::lock_guard guard(mutex_);
        stopping_ = true;
        items_.clear();
        nextFire_.reset();
    }
    wake_.notify_one();
    // A stop called from an item runs on the worker itself, and a thread cannot join itself.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void SerialWorker::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        if (stopping_) return;
        if (!items_.empty()) {
            auto item = std::move(items_.front());
            items_.pop_front();
            lock.unlock();
            runGuarded(item);
            lock.lock();
            continue;
        }
        if (nextFire_ && Clock::now() >= *nextFire_) {
            // A late timer fires once and keeps its rhythm from now on.
            *nextFire_ = Clock::now() + period_;
            // Copied under the lock, so the handler may cancel or replace the timer while it runs.
            auto handler = timer_;
            lock.unlock();
            if (handler) runGuarded(handler);
            lock.lock();
            continue;
        }
        if (nextFire_) {
            wake_.wait_until(lock, *nextFire_);
        } else {
            wake_.wait(lock);
        }
    }
}

}  // namespace AnalyticsKX
