#include "Morvik/Task.h"

#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "Morvik/Cancelled.h"

namespace Morvik {

struct Task::State {
    asio::cancellation_signal signal;
    bool started = false;
    bool cancelRequested = false;
    bool ended = false;
    std::exception_ptr failure;
    std::uint64_t nextWaiter = 0;
    std::map<std::uint64_t, std::function<void(std::error_code)>> waiters;

    void finish(std::exception_ptr outcome) {
        ended = true;
        failure = std::move(outcome);
        auto woken = std::move(waiters);
        waiters.clear();
        for (auto& [id, wake] : woken) wake({});
    }
};

Task Task::spawn(const TaskExecutor& executor, Body body) {
    auto state = std::make_shared<State>();
    asio::co_spawn(
        executor,
        [body = std::move(body), weak = std::weak_ptr<State>(state)]() -> asio::awaitable<void> {
            // The runtime's waits raise Cancelled themselves; Asio's own
            // cancellation error must not surface in its place.
            co_await asio::this_coro::throw_if_cancelled(false);
            // A cancellation asked for before the coroutine ran had nothing
            // to reach yet; deliver it now that the task's state exists.
            if (auto state = weak.lock()) {
                state->started = true;
                if (state->cancelRequested) state->signal.emit(asio::cancellation_type::terminal);
            }
            co_await body();
        },
        asio::bind_cancellation_slot(state->signal.slot(),
                                     [state](std::exception_ptr outcome) { state->finish(std::move(outcome)); }));
    return Task(std::move(state));
}

void Task::cancel() const {
    if (state_->ended) return;
    state_->cancelRequested = true;
    if (state_->started) state_->signal.emit(asio::cancellation_type::terminal);
}

bool Task::ended() const { return state_->ended; }

std::exception_ptr Task::failure() const { return state_->failure; }

namespace {

// Completes with no failure when the task ends, with Cancelled when the
// waiting coroutine is cancelled first. Kept out of the coroutine so that no
// temporary with a destructor lives in a co_await expression (g++ 12 may
// destroy such temporaries twice).
struct AwaitEnd {
    std::shared_ptr<Task::State> state;

    template <typename Handler>
    void operator()(Handler handler) const;
};

asio::awaitable<void> awaitEnd(const std::shared_ptr<Task::State>& state) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(AwaitEnd{state},
                                                                                         asio::use_awaitable);
}

}  // namespace

template <typename Handler>
void AwaitEnd::operator()(Handler handler) const {
    auto shared = std::make_shared<Handler>(std::move(handler));
    auto id = state->nextWaiter++;
    state->waiters.emplace(id, [shared](std::error_code code) {
        auto executor = asio::get_associated_executor(*shared);
        std::exception_ptr failure = code ? std::make_exception_ptr(Cancelled()) : nullptr;
        asio::post(executor, [shared, failure]() { std::move (*shared)(failure); });
    });
    auto slot = asio::get_associated_cancellation_slot(*shared);
    if (slot.is_connected()) {
        slot.assign([weak = std::weak_ptr<Task::State>(state), id](asio::cancellation_type) {
            auto alive = weak.lock();
            if (!alive) return;
            auto found = alive->waiters.find(id);
            if (found == alive->waiters.end()) return;
            auto wake = std::move(found->second);
            alive->waiters.erase(found);
            wake(asio::error::operation_aborted);
        });
    }
}

namespace {

// Coroutines over their own copy of the state: the Task that a caller waits
// through may be gone when the waiter resumes.
asio::awaitable<void> waitFor(std::shared_ptr<Task::State> state) {
    co_await checkCancellation();
    if (!state->ended) co_await awaitEnd(state);
}

asio::awaitable<void> valueOf(std::shared_ptr<Task::State> state) {
    co_await waitFor(state);
    if (state->failure) std::rethrow_exception(state->failure);
}

}  // namespace

asio::awaitable<void> Task::wait() const { return waitFor(state_); }

asio::awaitable<void> Task::value() const { return valueOf(state_); }

asio::awaitable<void> checkCancellation() {
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) throw Cancelled();
}

}  // namespace Morvik
