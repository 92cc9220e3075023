/*
 * Turns a callback-style activation request into a coroutine that ends with the request's first
 * answer. activate() builds a Handle, AwaitHandle installs the waiting caller in it, and only then
 * is the request submitted. The Handle keeps two paths apart: its callbacks update the
 * activation's state on each answer, while settle() resumes the caller for the first one alone.
 * That is why a request that first asked for approval can still mark the activation complete
 * later.
 */
#include "Morvik/SessionProtectionActivation.h"

#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "Morvik/Cancelled.h"
#include "Morvik/NativeError.h"
#include "Morvik/Task.h"
#include "platform/UUID.h"

namespace Morvik {

void SessionProtectionActivation::Handle::needsUserApproval() {
    // The callback runs before settling, so approvalPending is already set when the caller
    // resumes.
    if (onNeedsApproval_) onNeedsApproval_();
    settle(std::make_exception_ptr(NativeException(NativeError::approvalRequired)));
}

void SessionProtectionActivation::Handle::finished(int result) {
    if (result == 0) {
        if (onOutcome_) onOutcome_(Outcome::completed, nullptr);
        settle(nullptr);
    } else {
        // For example, a result of 1 reports needsReboot, so activated stays false and the caller
        // gets approvalRequired.
        if (onOutcome_) onOutcome_(Outcome::needsReboot, nullptr);
        settle(std::make_exception_ptr(NativeException(NativeError::approvalRequired)));
    }
}

void SessionProtectionActivation::Handle::failed(std::exception_ptr error) {
    if (onOutcome_) onOutcome_(Outcome::failed, error);
    settle(error);
}

bool SessionProtectionActivation::Handle::install(std::function<void(std::exception_ptr)> caller) {
    std::unique_lock guard(lock_);
    if (!settled_) {
        continuation_ = std::move(caller);
        return true;
    }
    // Copied under the lock and delivered after unlocking, since the caller's code may come back
    // to this handle and the mutex is not recursive.
    auto stored = *settled_;
    guard.unlock();
    caller(stored);
    return false;
}

void SessionProtectionActivation::Handle::settle(std::exception_ptr outcome) {
    std::unique_lock guard(lock_);
    if (settled_) return;
    // A null pointer means success but still fills the optional, so it is the optional's presence,
    // not the pointer, that marks the handle settled.
    settled_ = outcome;
    auto caller = std::move(continuation_);
    continuation_ = nullptr;
    guard.unlock();
    if (caller) caller(outcome);
}

SessionProtectionActivation& SessionProtectionActivation::shared() {
    // No approval step and no settings pane here: the request completes.
    static SessionProtectionActivation instance(
        [](std::shared_ptr<Handle> handle) -> std::shared_ptr<void> {
            // Answers inside the submit call: onOutcome sets activated, then settle resumes the
            // caller installed beforehand. No token is needed.
            handle->finished(0);
            return nullptr;
        },
        [] {});
    return instance;
}

SessionProtectionActivation::SessionProtectionActivation(Submit submit, std::function<void()> openSettings)
    : submit_(std::move(submit)), openSettings_(std::move(openSettings)) {}

namespace {

struct AwaitHandle {
    std::shared_ptr<SessionProtectionActivation::Handle> handle;
    std::function<void()> onInstalled;

    template <typename Handler>
    void operator()(Handler handler) {
        // std::function needs a copyable target and the handler may be move-only, so the lambdas
        // share it through a pointer.
        auto shared = std::make_shared<Handler>(std::move(handler));
        auto slot = asio::get_associated_cancellation_slot(*shared);
        if (slot.is_connected()) {
            slot.assign(
                [handle = handle](asio::cancellation_type) { handle->settle(std::make_exception_ptr(Cancelled())); });
        }
        auto resume = [shared](std::exception_ptr outcome) {
            auto executor = asio::get_associated_executor(*shared);
            // Posting keeps the coroutine from running inside settle's caller, which may be on
            // another thread.
            asio::post(executor, [shared, outcome]() { std::move (*shared)(outcome); });
        };
        // Submitting comes after installing; if the handle was already settled, no request is
        // started.
        if (handle->install(std::move(resume))) onInstalled();
    }
};

asio::awaitable<void> awaitHandle(AwaitHandle wait) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(std::move(wait),
                                                                                         asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> SessionProtectionActivation::activate() {
    if (activated) co_return;
    // An already cancelled caller leaves here, before currentOperation changes.
    co_await checkCancellation();
    const std::string operation = platform::UUID::random().toString();
    currentOperation = operation;
    auto delivered = std::make_shared<bool>(false);
    std::weak_ptr<bool> alive = alive_;
    auto* self = this;
    auto onNeedsApproval = [self, alive, operation] {
        // Once a newer call has replaced currentOperation, an older request can no longer raise
        // the pending flag or open the settings.
        if (alive.expired() || self->currentOperation != operation) return;
        self->approvalPending = true;
        if (self->openSettings_) self->openSettings_();
    };
    auto onOutcome = [self, alive, operation, delivered](Outcome outcome, std::exception_ptr) {
        *delivered = true;
        if (alive.expired()) return;
        self->retainedTokens_.erase(operation);
        // Completion counts whichever request it came from, even one superseded since. onApproved
        // runs only if approval was pending: approval needed, then finished(0), calls it;
        // finished(0) alone does not.
        if (outcome == Outcome::completed) {
            const bool wasPending = self->approvalPending;
            self->activated = true;
            self->approvalPending = false;
            if (wasPending && self->onApproved) self->onApproved();
        } else if (self->currentOperation == operation) {
            // A failed or reboot outcome of an older request must not clear the pending flag of
            // the current one.
            self->approvalPending = false;
        }
    };
    auto handle = std::make_shared<Handle>(std::move(onNeedsApproval), std::move(onOutcome));
    auto onInstalled = [self, handle, operation, delivered] {
        auto token = self->submit_ ? self->submit_(handle) : nullptr;
        // If the outcome arrived during submit_, the erase above has already run, and a token
        // stored now would stay in the map.
        if (token && !*delivered) self->retainedTokens_[operation] = std::move(token);
    };
    auto waiting = awaitHandle(AwaitHandle{handle, std::move(onInstalled)});
    co_await std::move(waiting);
}

}  // namespace Morvik
