#pragma once
// Runs the diagnostic sources in parallel under one deadline and returns one
// result per source: the results that arrived, in arrival order, then a
// timeout record {"status": "timeout", "reason", "started", "queueMs"} for
// each source without one, in table order. Reasons: "collectionDeadline"
// (its job was still running at the deadline), "queueDeadline" (not started
// by the deadline), "workerLimit" (no worker was left to take it).
//
// Workers are detached threads that take jobs first in, first out; a job
// that hangs keeps its worker until it returns, even after the collection
// has ended. All collections in the process share twelve worker slots
// (ACTIVE), so at most twelve workers ever live at once. A worker thread the
// system refuses to start gives its slot back at once. A job that throws is
// reported as {"status": "unavailable", "reason": "collectorPanicked"}.
// Blocking; thread-safe; never throws.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace pindle::sources {

// Live source workers in the process, never above max_workers.
extern std::atomic<unsigned> ACTIVE;
inline constexpr unsigned max_workers = 12;

struct Job {
    std::string name;
    std::function<nlohmann::json()> run;
};

using Results = std::vector<std::pair<std::string, nlohmann::json>>;

struct CollectOptions {
    std::chrono::milliseconds deadline{9000};
    // Starts a detached thread running body; throws std::system_error when
    // it cannot (tests inject that).
    std::function<void(std::function<void()> body)> start_thread;
};

// The eleven sources of the bundle, in queue order.
std::vector<Job> source_table();

// The eleven sources under the 9 s deadline.
Results collect();
Results collect(std::vector<Job> jobs, CollectOptions options);

}  // namespace pindle::sources
