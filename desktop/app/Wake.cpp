#include "desktop/app/Wake.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace wrenfield {

Wake::Wake(asio::any_io_executor executor) : channel_(executor, 1) {}

void Wake::fire() {
    // A full channel already holds the one kept wake-up.
    channel_.try_send(asio::error_code{}, true);
}

asio::awaitable<bool> Wake::wait(std::chrono::steady_clock::duration period) {
    using namespace asio::experimental::awaitable_operators;
    // A kept wake-up ends the wait before any timer starts.
    if (channel_.try_receive([](asio::error_code, bool) {})) co_return true;
    asio::steady_timer timer(co_await asio::this_coro::executor, period);
    auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
    auto outcome = co_await (channel_.async_receive(tuple) || timer.async_wait(tuple));
    co_return outcome.index() == 0;
}

}  // namespace wrenfield
