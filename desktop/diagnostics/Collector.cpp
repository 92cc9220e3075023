/*
 * Runs queued jobs on detached threads and gathers their results until all have arrived, no sender
 * is left or the deadline passes. collect tries to start one worker per job; each loops in work,
 * taking jobs and sending results through the channel of a shared Collection. Every worker holds a
 * slot in the process-wide ACTIVE and a place in senders, and gives both back once, at its end or
 * when its thread fails to start. Jobs without a result get a timeout record at the end.
 */
#include "desktop/diagnostics/Collector.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "desktop/diagnostics/Capture.h"

namespace pindle::sources {

std::atomic<unsigned> ACTIVE{0};

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::uint64_t ms_between(Clock::time_point from, Clock::time_point to) {
    return to <= from
               ? 0
               : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// Shared by a collection and its workers; freed by whichever lets go last.
struct Collection {
    Clock::time_point start;
    Clock::time_point deadline;

    std::mutex queue_mutex;
    std::deque<Job> queue;

    std::mutex started_mutex;
    // Queue wait of each job that was begun, by name. It lets collect tell a job that is still
    // running from one that was not reached.
    std::map<std::string, std::uint64_t> started;

    // The result channel: many senders, one receiver.
    std::mutex channel_mutex;
    std::condition_variable channel_ready;
    std::deque<std::pair<std::string, json>> channel;
    // Workers that may still send. Zero with an empty channel tells the receiver that waiting
    // longer is pointless.
    unsigned senders = 0;
    bool receiving = true;

    std::optional<Job> take() {
        std::lock_guard lock(queue_mutex);
        if (queue.empty()) return std::nullopt;
        Job job = std::move(queue.front());
        queue.pop_front();
        return job;
    }
    void send(std::string name, json result) {
        {
            std::lock_guard lock(channel_mutex);
            if (!receiving) return;
            channel.emplace_back(std::move(name), std::move(result));
        }
        channel_ready.notify_all();
    }
    void drop_sender() {
        {
            std::lock_guard lock(channel_mutex);
            --senders;
        }
        channel_ready.notify_all();
    }
};

// Because a worker keeps taking jobs, a few workers can still empty the queue. The deadline is
// checked between jobs and does not interrupt one that is running.
void work(const std::shared_ptr<Collection>& collection) {
    while (Clock::now() < collection->deadline) {
        auto job = collection->take();
        if (!job) break;
        auto queue_ms = ms_between(collection->start, Clock::now());
        {
            // Noted before the job runs, so a job that hangs is still reported as started.
            std::lock_guard lock(collection->started_mutex);
            collection->started[job->name] = queue_ms;
        }
        TASK_DEADLINE = collection->deadline;
        json result;
        // An exception that left a detached thread would end the process. The object check belongs
        // inside as well, since adding "queueMs" to a string or an array would throw.
        try {
            result = job->run();
            if (!result.is_object()) throw std::runtime_error("a source returned no object");
        } catch (...) {
            result = json{{"status", "unavailable"}, {"reason", "collectorPanicked"}};
        }
        TASK_DEADLINE.reset();
        result["queueMs"] = queue_ms;
        result["started"] = true;
        collection->send(job->name, std::move(result));
    }
    collection->drop_sender();
    ACTIVE.fetch_sub(1, std::memory_order_acq_rel);
}

// One slot, or false when all twelve are taken.
bool take_slot() {
    unsigned active = ACTIVE.load(std::memory_order_acquire);
    while (active < max_workers) {
        // A failed exchange reloads active, so the limit is tested against the fresh count. If two
        // threads both see 11, one makes it 12 and the other then reads 12 and gets false.
        if (ACTIVE.compare_exchange_weak(active, active + 1, std::memory_order_acq_rel)) return true;
    }
    return false;
}

void start_detached(std::function<void()> body) { std::thread(std::move(body)).detach(); }

}  // namespace

Results collect(std::vector<Job> jobs, CollectOptions options) {
    if (!options.start_thread) options.start_thread = start_detached;
    auto collection = std::make_shared<Collection>();
    collection->start = Clock::now();
    collection->deadline = collection->start + options.deadline;
    std::vector<std::string> names;
    for (auto& job : jobs) {
        names.push_back(job.name);
        collection->queue.push_back(std::move(job));
    }

    for (std::size_t attempt = 0; attempt < names.size(); ++attempt) {
        // Goes on to the next attempt rather than giving up, since another collection may free a
        // slot in the meantime.
        if (!take_slot()) continue;
        {
            // Counted before the thread starts. A quick worker could otherwise take the unsigned
            // count below zero.
            std::lock_guard lock(collection->channel_mutex);
            ++collection->senders;
        }
        try {
            options.start_thread([collection] { work(collection); });
        } catch (...) {
            // The worker never ran: its slot and its sender go back at once.
            collection->drop_sender();
            ACTIVE.fetch_sub(1, std::memory_order_acq_rel);
        }
    }

    Results results;
    {
        std::unique_lock lock(collection->channel_mutex);
        // The channel is emptied before the other two conditions are tested, so a result that was
        // already delivered counts even if the deadline has passed.
        while (results.size() < names.size()) {
            if (!collection->channel.empty()) {
                results.push_back(std::move(collection->channel.front()));
                collection->channel.pop_front();
                continue;
            }
            if (collection->senders == 0) break;
            if (Clock::now() >= collection->deadline) break;
            collection->channel_ready.wait_until(lock, collection->deadline);
        }
        collection->receiving = false;
        collection->channel.clear();
    }

    auto now = Clock::now();
    // Ending early with results missing means that the senders ran out. If all slots are taken
    // elsewhere, no worker starts and every job reads "workerLimit" at once.
    bool before_deadline = now < collection->deadline;
    std::lock_guard lock(collection->started_mutex);
    for (const auto& name : names) {
        bool have = false;
        // Matched by name, so the names in one collection must differ: one result would cover both
        // jobs of a shared name.
        for (const auto& result : results) have = have || result.first == name;
        if (have) continue;
        json record{{"status", "timeout"}};
        if (auto it = collection->started.find(name); it != collection->started.end()) {
            record["started"] = true;
            record["reason"] = "collectionDeadline";
            record["queueMs"] = it->second;
        } else {
            record["started"] = false;
            record["reason"] = before_deadline ? "workerLimit" : "queueDeadline";
            record["queueMs"] = ms_between(collection->start, now);
        }
        results.emplace_back(name, std::move(record));
    }
    return results;
}

Results collect() { return collect(source_table(), CollectOptions{}); }

}  // namespace pindle::sources
