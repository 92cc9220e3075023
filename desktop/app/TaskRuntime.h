#pragma once
// The app's task runtime: a pool of worker threads that runs coroutine tasks
// (page commands, every wait for a host reply, the status loop, the quit
// flow) and a separate blocking pool for work that may block a thread
// (window builds waiting on the main thread, the conflict scan).
//
// The status loop runs on a thread of its own (see status_thread()).
//
// Each other task runs on a strand of its own over the workers. A task's
// `a || b` and `a && b` run their branches as coroutines of their own on the
// task's executor and stop the losers through cancellation signals, and a
// signal must never be emitted on one thread while another thread fits a
// handler to it; the strand keeps a task's branches on one thread at a time,
// while different tasks still run side by side.
//
// Thread safety: every member may be called from any thread.
// Failure: a blocking job that throws gives an empty result, never an
// exception in the caller; a task that throws ends alone.
// Limits: 4 workers, 8 blocking threads and the status loop's one;
// shutdown() stops all three and drops tasks that have not finished.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>

namespace wrenfield {

class TaskRuntime {
public:
    static TaskRuntime& shared();

    // A new strand over the workers: give each task its own.
    asio::any_io_executor workers() { return asio::make_strand(workers_.get_executor()); }
    asio::any_io_executor blocking_pool() { return blocking_.get_executor(); }
    // The status loop's own thread. The loop runs a round every 2 s for as
    // long as a window shows; on a strand over the workers each of its timers
    // and host replies was handed from one idle worker to the next, waking
    // three or four threads a round where this wakes one. One thread also
    // keeps the task's branches on one thread at a time, as a strand does.
    asio::any_io_executor status_thread() { return status_.get_executor(); }

    // Runs the task on a worker; nobody waits for it.
    void spawn(asio::awaitable<void> task);
    void spawn(std::function<asio::awaitable<void>()> task);
    // Runs the task on the status loop's thread; nobody waits for it.
    void spawn_on_status_thread(asio::awaitable<void> task);

    // Runs `job` on the blocking pool and resumes the calling task with its
    // value; empty when the job threw or the pool went away.
    template <class T>
    asio::awaitable<std::optional<T>> run_blocking(std::function<T()> job);

    void shutdown();

private:
    TaskRuntime() = default;
    asio::thread_pool workers_{4};
    asio::thread_pool blocking_{8};
    asio::thread_pool status_{1};
};

template <class T>
asio::awaitable<std::optional<T>> TaskRuntime::run_blocking(std::function<T()> job) {
    using Channel = asio::experimental::concurrent_channel<void(asio::error_code, std::optional<T>)>;
    auto channel = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
    asio::post(blocking_, [channel, job = std::move(job)]() mutable {
        std::optional<T> value;
        try {
            value = job();
        } catch (...) {
            value.reset();
        }
        channel->try_send(asio::error_code{}, std::move(value));
    });
    auto [error, value] = co_await channel->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (error) co_return std::nullopt;
    co_return value;
}

}  // namespace wrenfield
