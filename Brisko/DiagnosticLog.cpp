/*
 * Takes diagnostic records from several threads and stores them through one worker thread, so that
 * recording does not wait for the disk. A record takes a slot from a fixed budget and joins the
 * queue; the worker appends it and gives the slot back, or counts a loss that a later write
 * reports. The store and the cached export are touched on that worker alone, which also runs the
 * maintenance timer. Starting the log must come first, since records made before it are discarded.
 */
#include "Brisko/DiagnosticLog.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "Brisko/DiagnosticStore.h"
#include "platform/UUID.h"

namespace Brisko {
namespace {

// A serial queue on one worker thread, with one optional repeating timer
// whose handler runs on the same thread between jobs.
class SerialQueue {
public:
    using Clock = std::chrono::steady_clock;

    SerialQueue() : worker_([this] { run(); }) {}

    // Jobs already queued still run, because the worker looks at them before the stop flag; timer
    // ticks do not once the flag is seen.
    ~SerialQueue() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        worker_.join();
    }

    void async(std::function<void()> job) {
        bool idle;
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
            idle = waiting_;
        }
        // A busy worker checks the queue again before it sleeps, so only a waiting one needs
        // waking. The flag is read under the lock, so no job can slip in unnoticed.
        if (idle) wake_.notify_one();
    }

    template <typename Work>
    auto sync(Work&& work) -> decltype(work()) {
        // Waiting for a job queued behind the current one would block the worker on itself, so a
        // call from that thread runs at once.
        if (std::this_thread::get_id() == worker_.get_id()) return work();
        std::packaged_task<decltype(work())()> task(std::forward<Work>(work));
        auto result = task.get_future();
        async([&task] { task(); });
        return result.get();
    }

    void setTimer(Clock::duration interval, std::function<void()> tick) {
        std::lock_guard lock(mutex_);
        interval_ = interval;
        nextTick_ = Clock::now() + interval;
        tick_ = std::move(tick);
        if (waiting_) wake_.notify_one();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!jobs_.empty()) {
                auto job = std::move(jobs_.front());
                jobs_.pop_front();
                lock.unlock();
                job();
                lock.lock();
                continue;
            }
            if (stopping_) return;
            if (tick_ && Clock::now() >= nextTick_) {
                // Advances from the planned time, not from now, so a late tick does not shift the
                // schedule; ticks missed during a long job run one after another, with waiting
                // jobs going first.
                nextTick_ += interval_;
                // Runs a copy, since the stored handler may be replaced through setTimer while
                // this one is running.
                auto tick = tick_;
                lock.unlock();
                tick();
                lock.lock();
                continue;
            }
            waiting_ = true;
            if (tick_)
                wake_.wait_until(lock, nextTick_);
            else
                wake_.wait(lock);
            waiting_ = false;
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool waiting_ = false;
    bool stopping_ = false;
    std::function<void()> tick_;
    Clock::duration interval_{};
    Clock::time_point nextTick_{};
    std::thread worker_;  // last: starts after every other member exists
};

// The pending-record budget. Taking a slot never waits: libstdc++'s
// counting_semaphore may spin and yield inside try_acquire, which a caller
// that must not stall cannot afford.
class Slots {
public:
    explicit Slots(int count) : free_(count) {}
    bool tryTake() {
        int current = free_.load(std::memory_order_relaxed);
        // A failed exchange reloads the count, so the loop ends with a slot taken or none left,
        // and cannot take the count below zero.
        while (current > 0)
            if (free_.compare_exchange_weak(current, current - 1, std::memory_order_acquire, std::memory_order_relaxed))
                return true;
        return false;
    }
    void release() { free_.fetch_add(1, std::memory_order_release); }

private:
    std::atomic<int> free_;
};

struct Export {
    std::string token;
    std::int64_t clockMs = 0;
    DiagnosticSnapshot snapshot;
};

}  // namespace

struct DiagnosticLog::State {
    explicit State(Options options) : options(std::move(options)) {}

    Options options;
    Slots slots{pendingRecords};
    // Atomics in place of a lock around the two counters: eight threads
    // recording at once would otherwise queue on it.
    std::mutex startLock;
    std::atomic<bool> started = false;
    std::atomic<std::int64_t> dropped = 0;
    // Touched only on the queue.
    std::unique_ptr<DiagnosticStore> store;
    std::optional<Export> exportCache;
    // Last member: destroyed first, so its worker finishes the queued jobs
    // while everything they touch still exists.
    SerialQueue queue;

    std::int64_t monotonicMs() const {
        return options.monotonicClockMs ? options.monotonicClockMs() : diagnosticUptimeMs();
    }

    void addDropped(std::int64_t count) { dropped.fetch_add(count, std::memory_order_relaxed); }

    // Reports earlier losses first: with three dropped, a logsDropped record carrying 3 goes in
    // ahead of this one. If that fails, the count is put back for the next write. The slot taken
    // in record() is returned in either case, or the budget would shrink for good.
    void write(const DiagnosticRecord& record) {
        std::int64_t lost = dropped.exchange(0, std::memory_order_relaxed);
        if (lost > 0) {
            bool written = false;
            if (store) {
                DiagnosticFields fields;
                fields.value = lost;
                DiagnosticRecord notice(DiagnosticEvent::logsDropped, fields, DiagnosticClock::now(), false);
                written = store->append(notice, DiagnosticClock::now());
            }
            if (!written) addDropped(lost);
        }
        if (!store || !store->append(record, DiagnosticClock::now())) addDropped(1);
        slots.release();
    }

    void maintain() {
        if (!store) return;
        auto now = DiagnosticClock::now();
        if (auto dirFd = store->openDirectory(true)) {
            store->prune(*dirFd, std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count(),
                         0, false);
            ::close(*dirFd);
        }
        store->append(DiagnosticRecord(DiagnosticEvent::heartbeat, {}, DiagnosticClock::now(), false),
                      DiagnosticClock::now());
    }
};

DiagnosticLog& DiagnosticLog::shared() {
    // Never destroyed: records may still arrive from other threads while the
    // process exits. Callers flush before they exit.
    static DiagnosticLog* log = new DiagnosticLog();
    return *log;
}

DiagnosticLog::DiagnosticLog() : DiagnosticLog(Options{}) {}

DiagnosticLog::DiagnosticLog(Options options) : state_(std::make_unique<State>(std::move(options))) {}

DiagnosticLog::~DiagnosticLog() = default;

// Further calls do nothing until stop() has run. The store is opened by a job queued ahead of
// processStarted, so that record finds it in place.
void DiagnosticLog::start(std::string directory, std::string_view component) {
    {
        std::lock_guard guard(state_->startLock);
        if (state_->started.load()) return;
        state_->started.store(true);
    }
    State* state = state_.get();
    state->queue.async([state, directory = std::move(directory), component = std::string(component)] {
        state->store = std::make_unique<DiagnosticStore>(directory, component);
        if (auto dirFd = state->store->openDirectory(true)) {
            auto now = DiagnosticClock::now();
            state->store->prune(*dirFd,
                                std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count(),
                                0, false);
            ::close(*dirFd);
        }
        state->queue.setTimer(state->options.maintenanceInterval, [state] { state->maintain(); });
    });
    record(DiagnosticEvent::processStarted);
}

// The closing job runs behind the records already queued, so those are handled before the store
// goes. The lock is held throughout, so a start() at the same time waits and then opens a new
// store.
void DiagnosticLog::stop() {
    std::lock_guard guard(state_->startLock);
    if (!state_->started.exchange(false)) return;
    State* state = state_.get();
    state->queue.sync([state] {
        state->queue.setTimer({}, nullptr);
        state->store.reset();
        state->exportCache.reset();
        state->dropped.store(0);
    });
}

void DiagnosticLog::record(DiagnosticEvent event, const DiagnosticFields& fields) {
    DiagnosticRecord made(event, fields, DiagnosticClock::now(), true);
    if (!state_->started.load(std::memory_order_acquire)) return;
    // With the budget used up, the record is lost rather than the caller held up; the next write
    // reports the count.
    if (!state_->slots.tryTake()) {
        state_->addDropped(1);
        return;
    }
    State* state = state_.get();
    state->queue.async([state, made = std::move(made)] { state->write(made); });
}

void DiagnosticLog::flush() {
    // The promise is shared because the wait may time out, and the job must still have it when it
    // runs later.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    state_->queue.async([done] { done->set_value(); });
    finished.wait_for(state_->options.flushWait);
}

DiagnosticSnapshot DiagnosticLog::snapshot() {
    State* state = state_.get();
    return state->queue.sync([state] {
        if (!state->store) return DiagnosticSnapshot{};
        return state->store->snapshot(DiagnosticClock::now(), DiagnosticExport::snapshotWindowMs,
                                      DiagnosticExport::snapshotLimit);
    });
}

DiagnosticPage DiagnosticLog::page(std::optional<std::string_view> token, std::int64_t offset) {
    // As unsigned, a negative offset becomes a huge number, so one comparison rejects both ends:
    // -1 turns into 2^64 - 1.
    if (static_cast<std::uint64_t>(offset) > static_cast<std::uint64_t>(DiagnosticExport::exportLimit)) return {};
    if (!token && offset != 0) return {};
    State* state = state_.get();
    std::optional<std::string> wanted;
    if (token) {
        wanted = canonicalUUID(*token);
        if (!wanted) return {};
    }
    return state->queue.sync([state, &wanted, offset]() -> DiagnosticPage {
        // Without a token a new export is made and replaces the cached one, so tokens handed out
        // earlier stop working. Later pages pass the new token and read the same snapshot,
        // whatever is recorded meanwhile.
        if (!wanted) {
            Export made;
            made.token = platform::UUID::random().toString();
            made.clockMs = state->monotonicMs();
            if (state->store)
                made.snapshot = state->store->snapshot(DiagnosticClock::now(), DiagnosticExport::exportWindowMs,
                                                       DiagnosticExport::exportLimit);
            state->exportCache = std::move(made);
        }
        if (!state->exportCache) return {};
        const Export& cached = *state->exportCache;
        // Age counts from the making of the export; reading pages does not extend it.
        if (state->monotonicMs() - cached.clockMs >= state->options.exportLifetime.count()) return {};
        if (wanted && *wanted != cached.token) return {};
        return DiagnosticExport::slice(cached.snapshot, cached.token, offset);
    });
}

// The work shares the worker with record writes and takes no slot, so a long job delays both
// writes and maintenance.
void DiagnosticLog::dispatch(std::function<void()> work) { state_->queue.async(std::move(work)); }

}  // namespace Brisko
