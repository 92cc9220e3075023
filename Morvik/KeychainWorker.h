#pragma once
// The one serial worker that every keychain call goes through. A Secret
// Service call is a D-Bus round trip that may wait on an unlock prompt, so
// it never runs on the main thread: callers await it, the main loop keeps
// running, and calls run one at a time in the order they were made.
//
// start() hands a call to the worker at once, without waiting for it: a
// caller that goes on meanwhile learns how it ended through a later run(),
// which the worker reaches only after it.
//
// Thread safety: run() and start() from main-thread coroutines. The
// destructor waits for the calls handed over. Cancelling a caller does not
// interrupt its call.
#include <memory>
#include <utility>

#include <asio/post.hpp>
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

    // Queues the function now, with the calling task's context bound there.
    // It must not throw: what it has to tell, it leaves for a later run().
    template <typename Function>
    void start(Function&& function) {
        asio::post(thread_, [function = std::forward<Function>(function), context = TaskContext::current()]() mutable {
            TaskContext::Scope scope(std::move(context));
            function();
        });
    }

private:
    asio::thread_pool thread_;
};

}  // namespace Morvik
