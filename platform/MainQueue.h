#pragma once
// The main queue: an Asio executor over a GLib main context, so that work
// handed to it (a posted function, a coroutine resumed after a timer or a
// socket on some other io_context completed) runs on the thread that
// iterates that context.
//
// - `execute` attaches an idle GSource and returns; it never runs the work
//   inline, also when called on the loop's own thread, so a caller's state is
//   never re-entered. Work runs in the order it was posted.
// - Posting is safe from any thread. GLib's main context is thread-safe for
//   attaching sources and wakes a loop blocked in poll.
// - The app uses the process's default main context (`MainQueue::main()`);
//   tests create a context of their own and iterate it with a GMainLoop (see
//   `MainQueueLoop` below).
// - Work that throws is not the queue's to handle: an exception escaping a
//   posted function ends the process (std::terminate), as it would anywhere
//   in Asio. Coroutines report their failures through their own handles.
// - Work posted to a context that is never iterated again is destroyed,
//   unrun, when the context is released.
#include <asio/execution.hpp>
#include <asio/execution_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

using GMainContext = struct _GMainContext;
using GMainLoop = struct _GMainLoop;

namespace platform {

class MainQueue {
public:
    // The process's default GLib main context, the app's main thread.
    static MainQueue main();
    // A queue over `context` (a reference is taken and released with the last
    // copy of this queue).
    explicit MainQueue(GMainContext* context);

    GMainContext* context() const;

    // Asio executor interface.
    template <typename Function>
    void execute(Function&& function) const {
        post(std::function<void()>(Callable<std::decay_t<Function>>{std::forward<Function>(function)}));
    }
    asio::execution_context& query(asio::execution::context_t) const noexcept;
    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
        return asio::execution::blocking.never;
    }
    static constexpr asio::execution::relationship_t query(asio::execution::relationship_t) noexcept {
        return asio::execution::relationship.fork;
    }
    static constexpr asio::execution::outstanding_work_t query(asio::execution::outstanding_work_t) noexcept {
        return asio::execution::outstanding_work.untracked;
    }
    MainQueue require(asio::execution::blocking_t::never_t) const { return *this; }

    friend bool operator==(const MainQueue& a, const MainQueue& b) noexcept { return a.shared_ == b.shared_; }
    friend bool operator!=(const MainQueue& a, const MainQueue& b) noexcept { return a.shared_ != b.shared_; }

    // Whether the calling thread is iterating this queue's context now.
    bool runningInThisThread() const;

    struct Shared;

private:
    // std::function needs a copyable target; Asio's handlers are move-only.
    template <typename F>
    struct Callable {
        std::shared_ptr<F> function;
        explicit Callable(F&& f) : function(std::make_shared<F>(std::move(f))) {}
        explicit Callable(const F& f) : function(std::make_shared<F>(f)) {}
        void operator()() const { (*function)(); }
    };

    explicit MainQueue(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    void post(std::function<void()> work) const;

    std::shared_ptr<Shared> shared_;
};

// A private context with a GMainLoop over it, for tests and tools that run
// the queue themselves. Not thread-safe except for `queue()` copies and
// `quit()`, which any thread may call.
class MainQueueLoop {
public:
    MainQueueLoop();
    ~MainQueueLoop();
    MainQueueLoop(const MainQueueLoop&) = delete;
    MainQueueLoop& operator=(const MainQueueLoop&) = delete;

    MainQueue queue() const { return queue_; }
    // Iterates the context on the calling thread until quit() is called.
    void run();
    // Iterates until `done()` holds or `limit` passes (checking after every
    // dispatch and at least every 10 ms); returns whether `done()` held.
    bool runUntil(const std::function<bool()>& done,
                  std::chrono::steady_clock::duration limit = std::chrono::seconds(30));
    void quit();

private:
    GMainContext* context_;
    GMainLoop* loop_;
    MainQueue queue_;
};

}  // namespace platform
