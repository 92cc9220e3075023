// The coordinator's start-up task, the workspace observers it installs, and
// the kill switch that waits for the guard's approval.
#include <filesystem>
#include <utility>

#include "AnalyticsKX/Vocabulary.h"
#include "Brisko/Brand.h"
#include "Brisko/DiagnosticLog.h"
#include "Brisko/HelperCommand.h"
#include "Morvik/AppCoordinator.h"
#include "Morvik/AuthSession.h"
#include "Morvik/ControlAPI.h"
#include "Morvik/ServiceTransport.h"
#include "Morvik/SessionProtectionActivation.h"
#include "Morvik/TaskContext.h"
#include "platform/AtomicFile.h"
#include "platform/QuitEvents.h"

namespace Morvik {

namespace {

// A step of start() that failed: the rest of the numbered steps is skipped.
struct StopStartUp {
    std::exception_ptr failure;
};

}  // namespace

asio::awaitable<void> AppCoordinator::start() {
    std::weak_ptr<AppCoordinator*> weak = self_;
    Runtime* runtime = runtime_.get();
    // Each callback below starts a task of its own that holds the
    // coordinator weakly.
    const auto later = [weak, runtime](asio::awaitable<void> (AppCoordinator::*member)()) {
        return [weak, runtime, member] {
            Task::Body body = [weak, member]() -> asio::awaitable<void> {
                auto strong = weak.lock();
                if (!strong) co_return;
                auto running = ((*strong)->*member)();
                co_await std::move(running);
            };
            runtime->spawn(std::move(body), std::make_shared<TaskContext>());
        };
    };

    std::optional<std::exception_ptr> helperError;
    std::optional<StopStartUp> stopped;
    bool installing = false;
    try {
        // 1. The system's quit requests.
        platform::QuitEvents::setHandler([weak](platform::QuitEvents::Reply reply) {
            auto strong = weak.lock();
            if (!strong) {
                reply(platform::QuitEvents::Answer::terminate);
                return;
            }
            (*strong)->requestSystemQuit([reply = std::move(reply)](bool refused) {
                reply(refused ? platform::QuitEvents::Answer::refused : platform::QuitEvents::Answer::terminate);
            });
        });
        // 2. This release seen running.
        analytics->capture(AnalyticsKX::AnalyticsEvent(AnalyticsKX::AnalyticsEvent::ReleaseObserved{}));
        // 3. The host's diagnostic log; the folders above it that macOS would
        // always have are made here.
        try {
            const auto folder = wiring_.home / "Library/Logs" / std::string(Brisko::Brand::bundleId);
            platform::createDirectories(folder.parent_path(), 0700);
            Brisko::DiagnosticLog::shared().start(folder.string(), "client");
        } catch (...) {
            // Without its folder the log drops its records; the host goes on.
        }
        // 4. A URL callback that brought the app to the front admits the user.
        login->setOpenHandler([weak, runtime] {
            Task::Body body = [weak]() -> asio::awaitable<void> {
                auto strong = weak.lock();
                if (!strong) co_return;
                HostAction admit;
                admit.operation = HostAction::Operation::admit;
                auto handling = (*strong)->handle(admit);
                co_await std::move(handling);
            };
            runtime->spawn(std::move(body), std::make_shared<TaskContext>());
        });
        // 5. The guard's approval.
        SessionProtectionActivation::shared().onApproved = later(&AppCoordinator::protectionApproved);

        // 6. Preferences migrated on load.
        if (preferences.needsMigrationSave) {
            try {
                savePreferences();
            } catch (...) {
                throw StopStartUp{std::current_exception()};
            }
            preferences.needsMigrationSave = false;
        }
        // 7. The filter's state, when the guard ships with the app.
        if (setup->extensionBundled()) {
            std::optional<bool> enabled;
            try {
                auto checking = setup->isFilterEnabled();
                enabled = co_await std::move(checking);
            } catch (...) {}
            state.protectionActive = enabled;
        }
        // 8. The helper's status; its failure is reported later, if at all.
        try {
            auto refreshing = network->refresh();
            co_await std::move(refreshing);
        } catch (...) {
            helperError = std::current_exception();
        }
        // 9. A helper that is installed and older than the app's copy.
        const bool helperAnswers = network->status() != NetworkController::Status::invalid;
        state.updateRequired = false;
        if (helperAnswers) {
            try {
                auto comparing = setup->helperUpdateRequired();
                state.updateRequired = co_await std::move(comparing);
            } catch (...) {
                state.updateRequired = true;
            }
        }
        // 10. The helper's pending update.
        if (helperAnswers && !state.updateRequired) {
            try {
                auto confirming =
                    network->exchange(Brisko::HelperCommand(Brisko::HelperCommand::Operation::confirmUpdate));
                co_await std::move(confirming);
            } catch (...) {}
            std::optional<Brisko::HelperReply> reply;
            try {
                auto asking = network->exchange(Brisko::HelperCommand(Brisko::HelperCommand::Operation::updateStatus));
                reply = co_await std::move(asking);
            } catch (...) {}
            if (reply && reply->update) {
                const Brisko::UpdateProgress update = *reply->update;
                if (update.phase == Brisko::UpdateProgress::Phase::rolledBack) {
                    if (preferences.markUpdateResultSeen(update.phase, update.version)) {
                        try {
                            savePreferences();
                        } catch (...) {}
                        state.error = "updateRolledBack";
                    }
                } else if (update.phase == Brisko::UpdateProgress::Phase::ready) {
                    state.updateProgress = update;
                    auto deciding = setup->autoApplyUpdateAtStartup(*this, update.version);
                    installing = co_await std::move(deciding);
                }
            }
        }
        if (!installing) {
            // 11. The stored session.
            std::shared_ptr<AuthSession> authSession = login->authSession(*this);
            try {
                if (authSession) {
                    auto loading = authSession->storedCredential();
                    credential = co_await std::move(loading);
                } else {
                    credential.reset();
                }
            } catch (...) {
                throw StopStartUp{std::current_exception()};
            }
            // 12. Its service client and this device's identity.
            if (credential) {
                state.username = credential->username;
                if (authSession) {
                    api = std::make_shared<ControlAPI>(*runtime_, credential->userID, *authSession,
                                                       ControlAPI::serviceURL(), makeServiceTransport(), wallClock_);
                }
                try {
                    auto reading = login->deviceIdentity(*this, credential->userID);
                    identity = co_await std::move(reading);
                } catch (...) {
                    throw StopStartUp{std::current_exception()};
                }
                updatePhase();
            } else {
                state.phase = HostPhase::signedOut;
            }
            // 13. A helper that should answer and does not.
            if (helperError && (credential || preferences.setupComplete)) throw StopStartUp{*helperError};
            // 14. Protection left from before a reboot.
            {
                auto reconciling = reconcileProtectionAfterReboot();
                co_await std::move(reconciling);
            }
            // 15. Set-up marked complete, but the helper's files are gone.
            if (network->status() == NetworkController::Status::invalid && preferences.setupComplete &&
                !setup->isHelperInstalled()) {
                preferences.setupComplete = false;
                preferences.desiredConnected = false;
                try {
                    savePreferences();
                } catch (...) {
                    throw StopStartUp{std::current_exception()};
                }
            }
            // 16. The account, and a connection an update interrupted.
            if (credential) {
                try {
                    auto refreshing = refreshAccount();
                    co_await std::move(refreshing);
                    updatePhase();
                    if (preferences.resumeAfterUpdate == true && credential && preferences.setupComplete) {
                        auto connecting = connect();
                        co_await std::move(connecting);
                    }
                } catch (...) {
                    throw StopStartUp{std::current_exception()};
                }
            }
        }
    } catch (const StopStartUp& stop) {
        stopped = stop;
    } catch (...) {
        // A step that was not expected to fail (a session that cannot be
        // made, a service client whose CA cannot be read) ends the steps
        // the same way: with a phase and an error, never "loading".
        stopped = StopStartUp{std::current_exception()};
    }
    if (stopped) {
        auto handling = handleFailure(stopped->failure);
        co_await std::move(handling);
    }
    // An installation started here replaces the app when it succeeds; until
    // then the coordinator stays usable, with the tick paused, so a failed
    // install does not leave it loading for good.
    if (installing && state.phase != HostPhase::updating) state.phase = HostPhase::updating;

    // 17. The tail.
    updateSupervisionActivity();
    auto workspace = wiring_.workspace ? wiring_.workspace : platform::WorkspaceEvents::shared();
    using Notification = platform::WorkspaceEvents::Notification;
    observers.push_back(
        workspace->observe(Notification::sessionDidResignActive, later(&AppCoordinator::sessionDidResignActive)));
    observers.push_back(
        workspace->observe(Notification::sessionDidBecomeActive, later(&AppCoordinator::sessionDidBecomeActive)));
    observers.push_back(workspace->observe(Notification::willSleep, later(&AppCoordinator::systemWillSleep)));
    observers.push_back(workspace->observe(Notification::didWake, later(&AppCoordinator::systemDidWake)));
    observers.push_back(workspace->observe(Notification::screensDidWake, later(&AppCoordinator::screensDidWake)));
    startTicker();
}

// ---- the workspace observers

asio::awaitable<void> AppCoordinator::sessionDidResignActive() {
    sessionActive = false;
    endSupervisionActivity();
    // An admitted action still waiting for admission gives up.
    operations->advanceGeneration();
    while (const auto running = operations->task()) {
        if (sessionActive) co_return;
        running->cancel();
        co_await running->wait();
    }
    if (sessionActive) co_return;
    Task::Body body = [this]() { return disconnectForInactiveSession(); };
    try {
        auto disconnecting = operations->runIfIdle(false, std::move(body));
        co_await std::move(disconnecting);
    } catch (...) {
        // The next active session or tick decides again.
    }
}

asio::awaitable<void> AppCoordinator::disconnectForInactiveSession() {
    if (sessionActive) co_return;
    std::exception_ptr failure;
    try {
        if (state.protectionActive == true || (setup->extensionBundled() && preferences.killSwitch)) {
            auto releasing = disconnectReleasingProtection();
            co_await std::move(releasing);
        } else {
            auto disconnecting = login->disconnectTracked(*this);
            co_await std::move(disconnecting);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        auto handling = handleFailure(failure);
        co_await std::move(handling);
        co_return;
    }
    updatePhase();
}

asio::awaitable<void> AppCoordinator::sessionDidBecomeActive() {
    sessionActive = true;
    systemSleeping = false;
    nextReconnect = std::numeric_limits<std::int64_t>::min();
    retryDelay = initialRetryDelay;
    setup->refreshStatus(true);
    updateSupervisionActivity();
    auto ticking = tick();
    co_await std::move(ticking);
}

asio::awaitable<void> AppCoordinator::systemWillSleep() {
    systemSleeping = true;
    endSupervisionActivity();
    auto cancelling = operations->cancelBackground();
    co_await std::move(cancelling);
}

asio::awaitable<void> AppCoordinator::systemDidWake() {
    systemSleeping = false;
    nextReconnect = std::numeric_limits<std::int64_t>::min();
    retryDelay = initialRetryDelay;
    setup->refreshStatus(true);
    if (updateCheckFailures != 0 || !state.updateCheckedAt) nextUpdateCheck = std::numeric_limits<std::int64_t>::min();
    auto cancelling = operations->cancelBackground();
    co_await std::move(cancelling);
    updateSupervisionActivity();
    auto ticking = tick();
    co_await std::move(ticking);
}

asio::awaitable<void> AppCoordinator::screensDidWake() {
    if (!systemSleeping) co_return;
    auto waking = systemDidWake();
    co_await std::move(waking);
}

// ---- the kill switch that waited for approval

bool AppCoordinator::pendingKillSwitchReady() const {
    return pendingKillSwitchAccount && credential && credential->userID == *pendingKillSwitchAccount &&
           SessionProtectionActivation::shared().activated && !preferences.killSwitch;
}

asio::awaitable<void> AppCoordinator::completePendingKillSwitch() {
    if (!pendingKillSwitchReady()) co_return;
    pendingKillSwitchAccount.reset();
    std::exception_ptr failure;
    try {
        auto enabling = login->enableKillSwitch(*this);
        co_await std::move(enabling);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        state.error = errorCode(failure);
    } else if (state.error == "approvalRequired") {
        state.error.reset();
    }
}

asio::awaitable<void> AppCoordinator::protectionApproved() {
    if (!pendingKillSwitchReady() || operations->task() || !sessionActive || systemSleeping ||
        (flags(state.phase) & PhaseFlag::pausesBackground) != 0 || state.phase == HostPhase::uninstalled) {
        co_return;
    }
    Task::Body body = [this]() { return completePendingKillSwitch(); };
    try {
        auto completing = operations->runIfIdle(false, std::move(body));
        co_await std::move(completing);
    } catch (...) {
        // Its own failure is in the state; a busy refusal waits for the
        // next pass, which completes it.
    }
}

}  // namespace Morvik
