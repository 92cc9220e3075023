#pragma once
// The status loop's wake-up signal: firing it ends a wait in progress at
// once; fired while nobody waits, it is kept (one at most) and ends the next
// wait at once.
//
// Thread safety: fire() from any thread; wait() from one task at a time.
// Failure: none; a wait ends on its period when nothing fires.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <memory>

namespace wrenfield {

class Wake {
public:
    explicit Wake(asio::any_io_executor executor);
    void fire();
    // Answers true when woken, false when the period passed.
    asio::awaitable<bool> wait(std::chrono::steady_clock::duration period);

private:
    asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel_;
};

}  // namespace wrenfield
