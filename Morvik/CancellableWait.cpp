#include "Morvik/CancellableWait.h"

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>

#include "Morvik/Cancelled.h"

namespace Morvik {
namespace {

// The first result wins; the caller is taken out under the lock and resumed
// after it is released, at most once.
struct Gate {
    std::mutex lock;
    std::function<void(std::exception_ptr)> continuation;
    std::optional<std::exception_ptr> result;  // a null pointer is success
    bool cancelled = false;

    // False when a result was already there: the caller was resumed with it.
    bool install(std::function<void(std::exception_ptr)> caller) {
        std::unique_lock guard(lock);
        if (!result) {
            continuation = std::move(caller);
            return true;
        }
        auto stored = *result;
        guard.unlock();
        caller(stored);
        return false;
    }

    // Whether the caller had already stopped waiting because it was cancelled.
    bool settle(std::exception_ptr outcome) {
        std::unique_lock guard(lock);
        if (result) return cancelled;
        result = outcome;
        auto caller = std::move(continuation);
        continuation = nullptr;
        guard.unlock();
        if (caller) caller(outcome);
        return false;
    }

    void cancel() {
        std::unique_lock guard(lock);
        if (result) return;
        cancelled = true;
        result = std::make_exception_ptr(Cancelled());
        auto caller = std::move(continuation);
        continuation = nullptr;
        auto outcome = *result;
        guard.unlock();
        if (caller) caller(outcome);
    }
};

asio::awaitable<void> operate(std::shared_ptr<Gate> gate, CancellableWait::Operation operation,
                              CancellableWait::Operation onLateSuccess) {
    std::exception_ptr failure;
    try {
        co_await operation();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        gate->settle(failure);
        co_return;
    }
    if (gate->settle(nullptr) && onLateSuccess) {
        try {
            co_await onLateSuccess();
        } catch (...) {
            // A late undo that fails has nobody left to tell.
        }
    }
}

struct Wait {
    std::shared_ptr<Gate> gate;
    const Runtime* runtime;
    CancellableWait::Operation operation;
    CancellableWait::Operation onLateSuccess;

    template <typename Handler>
    void operator()(Handler handler) {
        auto shared = std::make_shared<Handler>(std::move(handler));
        auto slot = asio::get_associated_cancellation_slot(*shared);
        if (slot.is_connected()) slot.assign([gate = gate](asio::cancellation_type) { gate->cancel(); });
        auto resume = [shared](std::exception_ptr outcome) {
            auto executor = asio::get_associated_executor(*shared);
            asio::post(executor, [shared, outcome]() { std::move (*shared)(outcome); });
        };
        if (!gate->install(std::move(resume))) return;
        Task::Body body = [gate = gate, operation = std::move(operation), onLateSuccess = std::move(onLateSuccess)] {
            return operate(gate, operation, onLateSuccess);
        };
        (void)runtime->spawn(std::move(body));
    }
};

// A plain function, so that no temporary lives in the co_await expression.
asio::awaitable<void> awaitGate(Wait wait) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(std::move(wait),
                                                                                         asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> CancellableWait::run(const Runtime& runtime, Operation operation, Operation onLateSuccess) {
    co_await checkCancellation();
    Wait wait{std::make_shared<Gate>(), &runtime, std::move(operation), std::move(onLateSuccess)};
    auto waiting = awaitGate(std::move(wait));
    co_await std::move(waiting);
}

}  // namespace Morvik
