#pragma once
// A main-thread task: a coroutine spawned on a TaskExecutor, with a handle
// that cancels it and an end that any number of coroutines await.
//
// - cancel() asks for a cooperative stop: the wait the task is in (a sleep,
//   another task's end, a cancellation point of the runtime) ends at once
//   with Morvik::Cancelled, and every later such wait raises it too. Work
//   on the blocking pool is never interrupted; its result still arrives.
// - wait() returns once the task has ended, with success or failure; every
//   waiter is woken exactly once, in the order they began to wait. A waiter
//   that is itself cancelled stops waiting with Cancelled.
// - value() waits and then raises the task's failure, if any.
//
// Thread safety: a Task and its copies are used on the main thread only.
// Limits: a task whose main queue is never iterated again never ends.
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>

#include "Morvik/TaskContext.h"

namespace Morvik {

class Task {
public:
    using Body = std::function<asio::awaitable<void>()>;

    // Starts `body` on `executor`; it begins after the caller returns to the
    // loop, never inside this call.
    static Task spawn(const TaskExecutor& executor, Body body);

    void cancel() const;
    bool ended() const;
    // The failure the body raised; empty while running or after success.
    std::exception_ptr failure() const;

    asio::awaitable<void> wait() const;
    asio::awaitable<void> value() const;

    friend bool operator==(const Task& a, const Task& b) noexcept { return a.state_ == b.state_; }

    struct State;

private:
    explicit Task(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// Raises Cancelled when the calling coroutine's task was cancelled.
asio::awaitable<void> checkCancellation();

}  // namespace Morvik
