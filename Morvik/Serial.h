#pragma once
// The context of one serialised object (the auth session, the control API):
// a strand of the host's background io_context. State of such an object is
// touched only by coroutines running here, so one caller at a time runs its
// code, while a caller that waits (for the pool, the keychain worker, another
// caller's refresh) lets the others in.
//
// - run() starts a body on the strand with the calling task's context bound
//   around every piece of it (so its records and pool jobs carry the task's
//   operation id) and resumes the caller on the caller's own executor with the
//   body's result or failure.
// - A cancellation of the caller reaches the body on the strand, never on
//   the caller's thread: the body's checkCancellation() then raises
//   Cancelled. Work on the pool is never interrupted by it.
// - spawn() starts a detached body (a shared refresh) with a signal of its
//   own that only the object emits, on the strand.
//
// Thread safety: run() and spawn() from any coroutine; the strand's io_context
// must outlive every body (the Runtime's background context does).
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "Morvik/Cancelled.h"
#include "Morvik/TaskContext.h"

namespace Morvik {

using Strand = asio::strand<asio::io_context::executor_type>;

// The strand with one task's context bound around each piece of work.
class SerialExecutor : public ContextExecutor<Strand> {
public:
    using ContextExecutor::ContextExecutor;

    const Strand& strand() const { return inner(); }
    SerialExecutor require(asio::execution::blocking_t::never_t) const { return *this; }
};

class Serial {
public:
    explicit Serial(asio::io_context& background) : strand_(asio::make_strand(background)) {}

    bool runningHere() const { return strand_.running_in_this_thread(); }
    SerialExecutor executor(std::shared_ptr<const TaskContext> context = TaskContext::current()) const {
        return SerialExecutor(strand_, std::move(context));
    }

    template <typename Result>
    asio::awaitable<Result> run(std::function<asio::awaitable<Result>()> body) const {
        auto signal = std::make_shared<asio::cancellation_signal>();
        auto executor = this->executor();
        auto caller = co_await asio::this_coro::cancellation_state;
        if (caller.cancelled() != asio::cancellation_type::none) throw Cancelled();
        auto slot = caller.slot();
        if (slot.is_connected()) {
            slot.assign([signal, executor](asio::cancellation_type type) {
                asio::post(executor.strand(), [signal, type] { signal->emit(type); });
            });
        }
        auto guarded = guard(std::move(body));
        auto token = asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable);
        if constexpr (std::is_void_v<Result>) {
            try {
                co_await asio::co_spawn(executor, std::move(guarded), token);
            } catch (...) {
                if (slot.is_connected()) slot.clear();
                throw;
            }
            if (slot.is_connected()) slot.clear();
        } else {
            std::optional<Result> result;
            try {
                result.emplace(co_await asio::co_spawn(executor, std::move(guarded), token));
            } catch (...) {
                if (slot.is_connected()) slot.clear();
                throw;
            }
            if (slot.is_connected()) slot.clear();
            co_return std::move(*result);
        }
    }

    // Starts a body on the strand that only `signal` cancels; `done` gets its
    // outcome on the strand.
    void spawn(std::function<asio::awaitable<void>()> body, asio::cancellation_signal& signal,
               std::function<void(std::exception_ptr)> done) const {
        asio::co_spawn(executor(), guard(std::move(body)),
                       asio::bind_cancellation_slot(signal.slot(), std::move(done)));
    }

private:
    // The runtime's waits raise Cancelled themselves: Asio's own cancellation
    // error must not surface in its place.
    template <typename Result>
    static asio::awaitable<Result> guard(std::function<asio::awaitable<Result>()> body) {
        co_await asio::this_coro::throw_if_cancelled(false);
        if constexpr (std::is_void_v<Result>) {
            co_await body();
        } else {
            co_return co_await body();
        }
    }

    Strand strand_;
};

}  // namespace Morvik
