#pragma once
// Work handed to the app's main thread, the one that runs the GLib main loop
// and owns every window and the host library. Workers post a step there and
// may await its value; the main thread itself runs a step at once.
//
// Thread safety: every member may be called from any thread.
// Failure: once the loop has ended (close()), or before it was opened, a post
// is refused and an awaited call gives an empty result at once; calls still
// queued at close() give an empty result too, so no worker waits for a loop
// that will never turn again.
// Limits: steps run in the order posted; a step must not block.
#include <glib.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace wrenfield {

class MainThread {
public:
    // Binds the main context and marks the calling thread as the main thread.
    static void open(GMainContext* context);
    // The loop has ended: refuse from now on and fail what is queued.
    static void close();
    static bool is_open();
    static bool is_main();

    // Queues `step` on the main thread; false when refused. A step that is
    // dropped without running runs its `dropped` instead (on any thread).
    static bool post(std::function<void()> step, std::function<void()> dropped = {});

    // Runs `step` on the main thread and resumes with its value; empty when
    // the loop is closed or the step was dropped. On the main thread the step
    // runs at once. Callers pass a named std::function: GCC 12 mangles a
    // capturing lambda temporary that lives across a co_await.
    template <class T>
    static asio::awaitable<std::optional<T>> call(std::function<T()> step);
};

template <class T>
asio::awaitable<std::optional<T>> MainThread::call(std::function<T()> step) {
    if (is_main()) co_return std::optional<T>(step());
    using Channel = asio::experimental::concurrent_channel<void(asio::error_code, std::optional<T>)>;
    auto channel = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
    auto shared_step = std::make_shared<std::function<T()>>(step);
    const bool posted =
        post([channel, shared_step] { channel->try_send(asio::error_code{}, std::optional<T>((*shared_step)())); },
             [channel] { channel->try_send(asio::error_code{}, std::nullopt); });
    if (!posted) co_return std::nullopt;
    auto [error, value] = co_await channel->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (error) co_return std::nullopt;
    co_return value;
}

}  // namespace wrenfield
