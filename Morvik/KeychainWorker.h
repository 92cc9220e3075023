#pragma once
// The one serial worker that every keychain call goes through. A Secret
// Service call is a D-Bus round trip that may wait on an unlock prompt, so
// it never runs on the main thread: callers await it, the main loop keeps
// running, and calls run one at a time in the order they were made.
//
// Thread safety: run() from main-thread coroutines. The destructor waits for
// the call in progress. Cancelling a caller does not interrupt its call.
#include <utility>

#include <asio/thread_pool.hpp>

#include "Morvik/Runtime.h"

namespace Morvik {

class KeychainWorker {
public:
    KeychainWorker() : thread_(1) {}
    ~KeychainWorker() { thread_.join(); }
    KeychainWorker(const KeychainWorker&) = delete;
    KeychainWorker& operator=(const KeychainWorker&) = delete;

    // Pass a named function object (see Runtime::blocking).
    template <typename Function>
    auto run(Function&& function) {
        return awaitOnPool(thread_, std::forward<Function>(function));
    }

private:
    asio::thread_pool thread_;
};

}  // namespace Morvik
