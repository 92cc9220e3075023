/*
 * Runs the background io_context on its own thread beside a pool, and provides a cancellable sleep
 * on that context.
 */
#include "Morvik/Runtime.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>

#include "Morvik/Cancelled.h"

namespace Morvik {

// The guard comes before the thread: without work, run() would return at once.
Runtime::Runtime(platform::MainQueue queue, std::size_t poolThreads)
    : queue_(std::move(queue)),
      work_(asio::make_work_guard(background_)),
      thread_([this] { background_.run(); }),
      pool_(poolThreads) {}

Runtime::~Runtime() {
    pool_.join();
    work_.reset();
    // Pending timers are abandoned, so the join does not wait them out.
    background_.stop();
    thread_.join();
}

asio::awaitable<void> Runtime::sleep(std::chrono::steady_clock::duration length) {
    co_await checkCancellation();
    asio::steady_timer timer(background_, length);
    std::error_code error;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
    if (error == asio::error::operation_aborted) throw Cancelled();
}

}  // namespace Morvik
