#pragma once
// Activation of the guard system extension: one request per call until one
// has completed in this process, the user's approval in between.
//
// - activate() returns at once once `activated`; otherwise it submits a
//   request and waits for its first answer: completed (success), approval
//   needed (approvalRequired at once; the request stays submitted, and when
//   it later completes `activated` is set and `onApproved` runs once), a
//   completion that needs a restart (approvalRequired, `activated` stays
//   false) or a failure (its error, unchanged). A cancelled caller resumes at
//   once with Cancelled; its request's outcome still updates the state.
// - `submit` starts one request for a handle and may return an object to keep
//   alive until the outcome arrives; `openSettings` shows where to approve.
//   This platform has no approval step of its own: the shared instance's
//   request completes at once, and there is no settings pane to open.
//
// Thread safety: the object lives on the main thread, with its callbacks; a
// Handle may be settled from any thread (its lock), and resumes its caller
// once, outside the lock, on the caller's executor.
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

namespace Morvik {

class SessionProtectionActivation {
public:
    enum class Outcome { failed, completed, needsReboot };

    class Handle {
    public:
        Handle(std::function<void()> onNeedsApproval, std::function<void(Outcome, std::exception_ptr)> onOutcome)
            : onNeedsApproval_(std::move(onNeedsApproval)), onOutcome_(std::move(onOutcome)) {}

        // The request's delegate answers: each runs its callback, then settles.
        void needsUserApproval();
        // 0: completed; anything else: will complete after a restart.
        void finished(int result);
        void failed(std::exception_ptr error);

        // The first result wins; false when one was there already (the
        // caller was resumed with it).
        bool install(std::function<void(std::exception_ptr)> caller);
        void settle(std::exception_ptr outcome);

    private:
        std::mutex lock_;
        std::function<void(std::exception_ptr)> continuation_;
        std::optional<std::exception_ptr> settled_;
        std::function<void()> onNeedsApproval_;
        std::function<void(Outcome, std::exception_ptr)> onOutcome_;
    };

    using Submit = std::function<std::shared_ptr<void>(std::shared_ptr<Handle>)>;

    static SessionProtectionActivation& shared();

    SessionProtectionActivation(Submit submit, std::function<void()> openSettings);

    bool activated = false;
    bool approvalPending = false;
    std::function<void()> onApproved;
    std::optional<std::string> currentOperation;
    std::size_t retainedCount() const { return retainedTokens_.size(); }

    asio::awaitable<void> activate();

private:
    Submit submit_;
    std::function<void()> openSettings_;
    std::map<std::string, std::shared_ptr<void>> retainedTokens_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

public:
    ~SessionProtectionActivation() { *alive_ = false; }
};

}  // namespace Morvik
