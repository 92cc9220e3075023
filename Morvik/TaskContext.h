#pragma once
// The per-task context of the host's main-thread work: the operation a task
// performs (a HostAction's operation name, none for automatic work) and its
// operation id (a UUID text), so that its log records and events belong
// together.
//
// The context belongs to the task, not to a thread. A TaskExecutor binds it
// (here and as Brisko's DiagnosticContext operation id) around every piece of
// work it runs, that is around each resumption of a coroutine spawned on it,
// and unbinds it when that piece returns at the next suspension; the task
// runtime binds it again inside every pool job it starts. So two tasks that
// interleave on the main thread never see each other's id.
//
// Thread safety: a context is immutable once shared. current() reads the
// calling thread's binding.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/execution.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>

#include "Brisko/DiagnosticRecord.h"
#include "platform/MainQueue.h"

namespace Morvik {

struct TaskContext {
    std::optional<std::string> operation;
    std::optional<std::string> operationID;

    // The context bound on this thread now; none outside a task.
    static std::shared_ptr<const TaskContext> current();

    // Binds a context for its scope, restoring the previous binding after.
    class Scope {
    public:
        explicit Scope(std::shared_ptr<const TaskContext> context);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        std::shared_ptr<const TaskContext> previous_;
        Brisko::DiagnosticContext::Binding binding_;
    };
};

// An executor that binds one task's context around each piece of work it
// hands to `Inner` (the main queue, a strand). Work is always posted, never
// run inline.
template <typename Inner>
class ContextExecutor {
public:
    ContextExecutor(Inner inner, std::shared_ptr<const TaskContext> context)
        : inner_(std::move(inner)), context_(std::move(context)) {}

    const Inner& inner() const { return inner_; }
    const std::shared_ptr<const TaskContext>& context() const { return context_; }

    template <typename Function>
    void execute(Function&& function) const {
        asio::require(inner_, asio::execution::blocking.never)
            .execute([context = context_, function = std::forward<Function>(function)]() mutable {
                TaskContext::Scope scope(context);
                std::move(function)();
            });
    }
    asio::execution_context& query(asio::execution::context_t tag) const noexcept { return asio::query(inner_, tag); }
    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
        return asio::execution::blocking.never;
    }
    static constexpr asio::execution::relationship_t query(asio::execution::relationship_t) noexcept {
        return asio::execution::relationship.fork;
    }
    static constexpr asio::execution::outstanding_work_t query(asio::execution::outstanding_work_t) noexcept {
        return asio::execution::outstanding_work.untracked;
    }

    friend bool operator==(const ContextExecutor& a, const ContextExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.context_ == b.context_;
    }
    friend bool operator!=(const ContextExecutor& a, const ContextExecutor& b) noexcept { return !(a == b); }

private:
    Inner inner_;
    std::shared_ptr<const TaskContext> context_;
};

// The main queue with one task's context bound around all its work.
class TaskExecutor : public ContextExecutor<platform::MainQueue> {
public:
    using ContextExecutor::ContextExecutor;

    const platform::MainQueue& queue() const { return inner(); }
    TaskExecutor require(asio::execution::blocking_t::never_t) const { return *this; }
};

}  // namespace Morvik
