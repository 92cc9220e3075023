#pragma once
// The host's task runtime: the main queue that all coordinator state lives
// on, a background io_context whose timers and sockets complete onto it, and
// a pool for blocking work (libcurl, the helper's socket, files).
//
// - spawn() starts a main-thread Task that inherits the caller's TaskContext
//   unless given another.
// - sleep() waits on a background timer and resumes on the caller's
//   executor; a cancelled sleep ends at once with Cancelled.
// - blocking() runs a function on the pool with the caller's TaskContext
//   bound there, and resumes the caller on its own executor with the result
//   or the exception. The job is never interrupted: cancelling the waiting
//   task does not end the wait early; the next cancellation point raises.
//
// Thread safety: construct and destroy on one thread; spawn, sleep and
// blocking are called from main-thread coroutines. The destructor stops the
// background thread and joins the pool (running jobs finish first); results
// of jobs still running then are dropped.
//
// Writing coroutines on this runtime with g++ 12: keep temporaries that have
// a destructor (a lambda capturing a std::string or a shared_ptr, a string
// built in place) out of co_await expressions; name them in a statement
// before. That compiler may destroy such a temporary twice.
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "Morvik/Task.h"
#include "Morvik/TaskContext.h"
#include "platform/MainQueue.h"

namespace Morvik {

namespace detail {

// Runs the function on a pool with the task's context bound, then completes
// the awaiting coroutine on its own executor. The initiation is a plain
// object, not a lambda in a co_await expression, so no temporary with a
// destructor lives across the suspension.
template <typename Function>
struct PoolJob {
    asio::thread_pool* pool;
    Function function;
    std::shared_ptr<const TaskContext> context;

    template <typename Handler>
    void operator()(Handler handler) {
        using Result = std::invoke_result_t<Function&>;
        auto shared = std::make_shared<Handler>(std::move(handler));
        asio::post(*pool, [function = std::move(function), context = std::move(context), shared]() mutable {
            std::exception_ptr failure;
            if constexpr (std::is_void_v<Result>) {
                {
                    TaskContext::Scope scope(context);
                    try {
                        function();
                    } catch (...) {
                        failure = std::current_exception();
                    }
                }
                auto executor = asio::get_associated_executor(*shared);
                asio::post(executor, [shared, failure]() { std::move (*shared)(failure); });
            } else {
                auto result = std::make_shared<std::optional<Result>>();
                {
                    TaskContext::Scope scope(context);
                    try {
                        result->emplace(function());
                    } catch (...) {
                        failure = std::current_exception();
                    }
                }
                auto executor = asio::get_associated_executor(*shared);
                asio::post(executor, [shared, failure, result]() { std::move (*shared)(failure, std::move(*result)); });
            }
        });
    }
};

template <typename Result>
asio::awaitable<Result> unwrap(asio::awaitable<std::optional<Result>> outcome) {
    auto value = co_await std::move(outcome);
    co_return std::move(*value);
}

}  // namespace detail

// Runs a function on `pool` with the calling task's context bound there and
// resumes the caller on its own executor with the result or the exception.
// The job is never interrupted; cancelling the caller does not end the wait.
template <typename Function, typename Job = std::decay_t<Function>>
auto awaitOnPool(asio::thread_pool& pool, Function&& function) -> asio::awaitable<std::invoke_result_t<Job&>> {
    using Result = std::invoke_result_t<Job&>;
    detail::PoolJob<Job> job{&pool, std::forward<Function>(function), TaskContext::current()};
    if constexpr (std::is_void_v<Result>) {
        return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(std::move(job),
                                                                                             asio::use_awaitable);
    } else {
        return detail::unwrap<Result>(
            asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, std::optional<Result>)>(
                std::move(job), asio::use_awaitable));
    }
}

class Runtime {
public:
    explicit Runtime(platform::MainQueue queue, std::size_t poolThreads = 4);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    const platform::MainQueue& queue() const { return queue_; }
    asio::io_context& background() { return background_; }
    asio::thread_pool& pool() { return pool_; }

    TaskExecutor executor(std::shared_ptr<const TaskContext> context = TaskContext::current()) const {
        return TaskExecutor(queue_, std::move(context));
    }
    Task spawn(Task::Body body, std::shared_ptr<const TaskContext> context = TaskContext::current()) const {
        return Task::spawn(executor(std::move(context)), std::move(body));
    }

    asio::awaitable<void> sleep(std::chrono::steady_clock::duration length);

    // Pass a named function object (std::move(job)): a temporary one would
    // live in the co_await expression.
    template <typename Function>
    auto blocking(Function&& function) {
        return awaitOnPool(pool_, std::forward<Function>(function));
    }

private:
    platform::MainQueue queue_;
    asio::io_context background_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
    asio::thread_pool pool_;
};

}  // namespace Morvik
