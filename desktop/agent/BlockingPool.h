#pragma once
// The pool for blocking work of the agent layer (name resolution, libcurl
// transfers), and the one way a coroutine waits for such work under a
// deadline.
//
// run_blocking posts the job to the pool and suspends until the job is done
// or the deadline passes on the steady clock, whichever comes first. A job
// that outlives its deadline is abandoned, not stopped: it runs on in the
// pool and its result is dropped, and it never touches the caller's
// executor once abandoned, so the caller (and its io_context) may be gone by
// then. Jobs must therefore own everything they use. Thread-safe.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>

namespace kestrow_agent::diagnostics {

// A process-wide pool; its threads outlive every caller.
asio::thread_pool& blocking_pool();

template <class Result>
asio::awaitable<std::optional<Result>> run_blocking(std::function<Result()> job,
                                                    std::chrono::steady_clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    using Channel = asio::experimental::concurrent_channel<void(std::error_code, Result)>;
    // What the job shares with the caller. The channel itself stays with the
    // caller: it must go before the caller's io_context does.
    struct Handoff {
        std::mutex mutex;
        Channel* channel = nullptr;  // cleared once the caller stops waiting
    };
    auto executor = co_await asio::this_coro::executor;
    Channel channel(executor, 1);
    auto handoff = std::make_shared<Handoff>();
    handoff->channel = &channel;
    asio::post(blocking_pool(), [handoff, job = std::move(job)]() mutable {
        std::optional<Result> result;
        try {
            result = job();
        } catch (...) {
            return;  // the caller's deadline then ends its wait
        }
        std::lock_guard lock(handoff->mutex);
        if (handoff->channel) handoff->channel->try_send(std::error_code(), std::move(*result));
    });
    asio::steady_timer timer(executor, deadline);
    auto outcome = co_await (channel.async_receive(asio::experimental::as_tuple(asio::use_awaitable)) ||
                             timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    {
        std::lock_guard lock(handoff->mutex);
        handoff->channel = nullptr;
    }
    if (outcome.index() != 0) co_return std::nullopt;
    // No structured bindings in coroutines: g++ 12 miscompiles them.
    auto& received = std::get<0>(outcome);
    if (std::get<0>(received)) co_return std::nullopt;
    co_return std::move(std::get<1>(received));
}

}  // namespace kestrow_agent::diagnostics
