// The coordinator's life cycle: creation and wiring, the action entry, the
// ticker and the background activity, publishing, error codes and the
// system quit.
#include "Morvik/AppCoordinator.h"

#include <gio/gio.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>

#include "Brisko/Brand.h"
#include "Brisko/DiagnosticLog.h"
#include "Brisko/PlovekError.h"
#include "Brisko/SignInAttempt.h"
#include "Brisko/SitePreferences.h"
#include "Brisko/TrashedApplication.h"
#include "Brisko/TunnelProfile.h"
#include "Brisko/UpdateManifest.h"
#include "Morvik/Cancelled.h"
#include "Morvik/ControlAPI.h"
#include "Morvik/ControlFailure.h"
#include "Morvik/KeychainWorker.h"
#include "Morvik/NativeError.h"
#include "Morvik/TaskContext.h"
#include "Morvik/Utf8Text.h"
#include "ambrel/vpn_client.h"
#include "api/runtime/CurlTransport.h"
#include "platform/AtomicFile.h"
#include "platform/BootTimer.h"
#include "platform/FileVolume.h"
#include "platform/QuitEvents.h"
#include "platform/SystemInfo.h"
#include "platform/SystemRoot.h"
#include "platform/UUID.h"
#include "platform/UserAccount.h"

namespace Morvik {

namespace {

// Holds the factory in a function-local static, so it exists on first use whatever the order of
// static initialization. shared() reads it once, inside its call_once, so a factory set after the
// first successful shared() call has no effect.
std::function<std::unique_ptr<AppCoordinator>()>& sharedFactory() {
    static std::function<std::unique_ptr<AppCoordinator>()> factory;
    return factory;
}

// Stays null until shared() has built the object, which lets sharedExists() answer without
// creating one. A plain pointer has no destructor, so nothing is torn down at exit.
AppCoordinator*& sharedInstance() {
    static AppCoordinator* instance = nullptr;
    return instance;
}

std::filesystem::path userHome() { return platform::homeFolder().value_or("/"); }

// A pause on the boot-time clock, on the runtime's background loop: a tick
// due while the machine slept comes at the wake.
asio::awaitable<void> bootSleep(Runtime& runtime, std::chrono::nanoseconds length) {
    // Checked before the timer is made, so an already cancelled caller leaves without opening a
    // descriptor.
    co_await checkCancellation();
    platform::BootTimer timer(length);
    // The raw descriptor is released from the timer into the asio object, which then owns it and
    // closes it when the coroutine frame ends, on normal and cancelled exits alike.
    asio::posix::stream_descriptor descriptor(runtime.background(), timer.release().release());
    std::error_code error;
    // The redirect turns a failed wait into a code instead of an exception. Only an aborted wait
    // becomes Cancelled; another error ends the pause early, as if the time had passed.
    co_await descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                   asio::redirect_error(asio::use_awaitable, error));
    if (error == asio::error::operation_aborted) throw Cancelled();
}

// Declared here because the constructor needs it before its definition further down; both unnamed
// namespaces are the same one within this translation unit.
std::filesystem::path nearestBundle(const std::filesystem::path& start);

}  // namespace

// Fills each gap in the wiring with the real service, then builds the parts on top. The
// initializer list reads wiring_ and not the moved-from parameter, and repeats the home fallback
// because defaults_ is built before the body runs.
AppCoordinator::AppCoordinator(Wiring wiring)
    : wiring_(std::move(wiring)),
      defaults_(wiring_.home.empty() ? userHome() : wiring_.home, std::string(Brisko::Brand::bundleId)) {
    if (wiring_.home.empty()) wiring_.home = userHome();
    if (!wiring_.queue) wiring_.queue = platform::MainQueue::main();
    if (wiring_.network.socketPath.empty()) {
        wiring_.network.socketPath = Brisko::Brand::helperSocket().string();
    }
    if (wiring_.vaultService.empty()) wiring_.vaultService = std::string(Brisko::Brand::bundleId) + ".credentials";
    activity_ = wiring_.activity ? wiring_.activity : platform::ProcessActivity::shared();
    wallClock_ = wiring_.wallClock ? wiring_.wallClock : platform::Clock::wall();
    monotonicClock_ = wiring_.monotonicClock ? wiring_.monotonicClock : platform::Clock::monotonic();
    if (!wiring_.terminate) wiring_.terminate = platform::QuitEvents::requestTerminate;
    if (!wiring_.keychain) wiring_.keychain = std::make_shared<KeychainWorker>();
    if (!wiring_.updates) wiring_.updates = std::make_shared<AppUpdates>();

    // Must follow the queue default above, since the runtime is bound to *wiring_.queue, and come
    // before the network, set-up and operation objects, which are all handed this runtime.
    runtime_ = std::make_unique<Runtime>(*wiring_.queue);
    // A liveness token: it owns only a pointer to this object. The ticker keeps a weak reference
    // to it and stops once the destructor has reset it.
    self_ = std::make_shared<AppCoordinator*>(this);

    analytics = wiring_.analytics ? wiring_.analytics : makeAnalyticsClient(wiring_.home);
    network = std::make_unique<NetworkController>(*runtime_, wiring_.network);
    if (wiring_.ownBundle.empty()) {
        // For an executable at /Applications/X.app/Contents/MacOS/x the search starts in the MacOS
        // folder and climbs to /Applications/X.app. With no known executable path it starts and
        // ends at "/".
        wiring_.ownBundle =
            nearestBundle(std::filesystem::path(platform::executablePath().value_or("/")).parent_path());
    }
    setup = wiring_.system ? wiring_.system : standardSystemIntegration(*runtime_, wiring_.ownBundle);
    setup->refreshStatus(true);
    login = wiring_.account ? wiring_.account : standardAccountConnection();
    vaultService = wiring_.vaultService;
    session = wiring_.session;
    preferences = AppPreferences::load(defaults_);
    operations = std::make_unique<HostOperations>(*runtime_);
}

AppCoordinator::~AppCoordinator() {
    // Reset before the ticker is cancelled, so a loop that still wakes from its pause fails to
    // lock the token and ends without touching this object.
    self_.reset();
    if (ticker) ticker->cancel();
}

AppCoordinator& AppCoordinator::shared() {
    static std::once_flag once;
    // If the factory or the constructor throws, the flag stays unset and the exception reaches the
    // caller; the next call tries again.
    std::call_once(once, [] {
        auto& factory = sharedFactory();
        // Never destroyed: the coordinator lives until the process ends, and
        // no exit-time destructor may race the main loop.
        sharedInstance() = factory ? factory().release() : new AppCoordinator(Wiring{});
    });
    return *sharedInstance();
}

bool AppCoordinator::sharedExists() { return sharedInstance() != nullptr; }

void AppCoordinator::setSharedFactory(std::function<std::unique_ptr<AppCoordinator>()> factory) {
    sharedFactory() = std::move(factory);
}

// Reads the operation that handle() stored in the running task's context. The result is empty for
// automatic actions, and for the ticker, start-up and system-quit tasks, which are spawned with a
// blank context.
std::optional<HostAction::Operation> AppCoordinator::currentOperation() {
    auto context = TaskContext::current();
    if (!context || !context->operation) return std::nullopt;
    return hostOperationFromString(*context->operation);
}

void AppCoordinator::savePreferences() { preferences.save(defaults_); }

// ---- action entry

asio::awaitable<HostState> AppCoordinator::handle(HostAction action) {
    // The action's own task carries its operation (none when automatic) and
    // a fresh operation id through every step it starts.
    auto context = std::make_shared<TaskContext>();
    if (!action.automatic.value_or(false)) context->operation = std::string(toString(action.operation));
    context->operationID = platform::UUID::random().toString();
    // Shared between the task body and this coroutine because a task body returns nothing; the
    // body fills it in before the wait below ends.
    auto result = std::make_shared<HostState>();
    Task::Body body = [this, action, result]() -> asio::awaitable<void> {
        std::optional<std::string> replyError;
        bool replaceError = false;
        // The first action of whatever kind starts the start-up, once. It gets its own blank
        // context, so its steps do not count as part of that action. The analytics and status
        // branches do not wait for it and can answer while it still runs.
        if (!initialization) {
            Task::Body start = [this]() { return startUp(); };
            initialization = runtime_->spawn(std::move(start), std::make_shared<TaskContext>());
        }
        const auto operation = action.operation;
        using Op = HostAction::Operation;
        if (operation == Op::analyticsInteraction) {
            captureControlChange(action);
        } else if (operation == Op::analyticsView) {
            // A missing flag counts as inactive, and then no screen view is captured.
            const bool active = action.analyticsActive.value_or(false);
            analytics->setApplicationActive(active);
            if (active) {
                setup->refreshStatus(true);
                captureScreenView(action.screen, action.onboardingStep);
            }
        } else if (operation == Op::status) {
            // The flag has three values: an absent one leaves uiVisible as it was, so a plain
            // status request does not count as showing or hiding the page.
            if (action.uiVisible == true) {
                // Only the change from hidden to visible refreshes the statuses and drops the
                // cached app views. Repeated status requests from a visible page skip that work.
                if (!uiVisible) {
                    setup->refreshStatus(true);
                    cachedAppViews.reset();
                }
                uiVisible = true;
            } else if (action.uiVisible == false) {
                uiVisible = false;
            }
        } else {
            // An action by the user shows that the machine is awake, so background passes may run
            // again; tick() returns at once while this flag is set. Automatic actions leave it
            // alone.
            if (!action.automatic.value_or(false)) systemSleeping = false;
            // Waits on a copy of the task handle, so the wait does not depend on the member
            // staying unchanged while this coroutine is suspended.
            Task start = *initialization;
            co_await start.wait();
            bool admitted = true;
            // Handled outside the operation queue, so it need not wait for a running operation.
            // Its error goes into the stored state and reaches the caller through the snapshot,
            // not through replyError.
            if (operation == Op::reopenSignIn) {
                admitted = false;
                try {
                    auto reopen = login->reopenSignIn();
                    co_await std::move(reopen);
                } catch (...) {
                    state.error = errorCode(std::current_exception());
                }
            } else if (operation == Op::cancelSignIn) {
                // Outside a sign-in there is nothing to cancel: the action is dropped without an
                // error and the caller just gets the current snapshot.
                admitted = state.phase == HostPhase::signingIn;
            } else if (operation == Op::cancelOnboarding) {
                admitted = (flags(state.phase) & PhaseFlag::allowsCancelOnboarding) != 0;
            } else if (operation == Op::dismissRoutingNotice || operation == Op::restartComputer) {
                // Both actions are done in full by dismissRoutingNotice, which stores its own
                // errors in state.error, so neither is admitted to the queue.
                admitted = false;
                auto dismiss = dismissRoutingNotice(operation == Op::restartComputer);
                co_await std::move(dismiss);
            }
            if (admitted) {
                std::exception_ptr failure;
                try {
                    // Admission and the run share one try block, so a refusal to admit the action
                    // and a failure inside it reach the caller the same way.
                    auto admission = operations->run(std::string(toString(operation)));
                    co_await std::move(admission);
                    Task::Body run = [this, action]() { return runAction(action); };
                    auto running = operations->runIfIdle(true, std::move(run));
                    co_await std::move(running);
                } catch (...) {
                    failure = std::current_exception();
                }
                if (failure) {
                    // Set for a cancellation too, but then replyError stays empty: the reply's
                    // error is cleared. Any other failure replaces it with its code.
                    replaceError = true;
                    if (!isCancellation(failure)) replyError = errorCode(failure);
                }
            }
        }
        *result = publishSnapshot();
        // Changes only this caller's copy, after publishing. The stored state and the last
        // published snapshot keep their own error, so a refusal told to one caller does not raise
        // the revision.
        if (replaceError) result->error = replyError;
    };
    Task task = runtime_->spawn(std::move(body), context);
    co_await task.wait();
    co_return *result;
}

// Turns the notice off on disk first and in memory second. When the save fails the notice stays
// on, the error is stored, and no restart is requested even if one was asked for.
asio::awaitable<void> AppCoordinator::dismissRoutingNotice(bool restart) {
    state.error.reset();
    AppPreferences copy = preferences;
    copy.routingNotice = false;
    try {
        copy.save(defaults_);
    } catch (...) {
        state.error = errorCode(std::current_exception());
        co_return;
    }
    preferences = std::move(copy);
    if (!restart) co_return;
    try {
        auto request = setup->requestRestart(preferences.language == "ru");
        co_await std::move(request);
    } catch (...) {
        state.error = errorCode(std::current_exception());
    }
}

asio::awaitable<void> AppCoordinator::startUp() {
    try {
        // A start-up supplied by the wiring replaces start() entirely. Either way the exception
        // ends here, because handle() waits for this task before each queued action.
        auto body = wiring_.startUp ? wiring_.startUp(*this) : start();
        co_await std::move(body);
    } catch (...) {
        // The start-up task cannot fail: its end is all that is awaited.
        // Whatever escaped its own handling still may not leave the page on
        // "loading" for good.
        if (state.phase == HostPhase::loading) {
            state.error = errorCode(std::current_exception());
            try {
                updatePhase();
            } catch (...) {}
            // Last resort for when updatePhase() threw or settled on loading again.
            if (state.phase == HostPhase::loading) state.phase = HostPhase::signedOut;
        }
    }
}

// ---- ticker and activity

void AppCoordinator::startTicker() {
    // Calling this again is harmless to a running loop: it is kept, so there are never two
    // tickers. One that has ended is replaced.
    if (ticker && !ticker->ended()) return;
    std::weak_ptr<AppCoordinator*> weak = self_;
    Sleep pause = wiring_.tickSleep;
    Runtime* runtime = runtime_.get();
    if (!pause) pause = [runtime](std::chrono::nanoseconds length) { return bootSleep(*runtime, length); };
    Task::Body loop = [weak, pause]() -> asio::awaitable<void> {
        for (;;) {
            co_await checkCancellation();
            try {
                // The pause comes before the step, so the first pass runs one tickPeriod after the
                // start and not at once.
                auto sleeping = pause(tickPeriod);
                co_await std::move(sleeping);
            } catch (...) {
                // An interrupted pause is no reason to stop; a cancelled
                // task ends at the check below.
            }
            co_await checkCancellation();
            // Locked only after the pause and tested before use, since the coordinator may have
            // been destroyed meanwhile. The loop captures the weak token and the pause function,
            // never this.
            auto strong = weak.lock();
            if (!strong) co_return;
            auto step = (*strong)->tick();
            co_await std::move(step);
        }
    };
    ticker = runtime_->spawn(std::move(loop), std::make_shared<TaskContext>());
}

asio::awaitable<void> AppCoordinator::tick() {
    // Gives way to whatever operation is running: a skipped tick is not queued or made up for, the
    // next one simply looks again. Without an active session, or while the machine sleeps, nothing
    // is supervised.
    if (operations->task() || !sessionActive || systemSleeping) co_return;
    if ((flags(state.phase) & PhaseFlag::pausesBackground) != 0 || state.phase == HostPhase::uninstalled) co_return;
    Task::Body body = [this]() { return supervise(); };
    try {
        auto run = operations->runIfIdle(false, std::move(body));
        co_await std::move(run);
    } catch (...) {
        // A failed or refused step waits for the next tick.
    }
}

namespace {

// Whether the calling coroutine's task has been cancelled.
asio::awaitable<bool> passCancelled() {
    // Reports a cancellation instead of throwing it, as checkCancellation() does. supervise()
    // needs this because several of its catch blocks swallow a Cancelled, after which it must
    // still stop before starting more work.
    auto cancellation = co_await asio::this_coro::cancellation_state;
    co_return cancellation.cancelled() != asio::cancellation_type::none;
}

}  // namespace

// Returns true when at least one of the three helper conditions holds for this device, and then
// also sets the phase and hides the statistics. When it returns false the state is untouched.
// Signed out, it is always false; without an identity the helper is asked about no particular
// device.
bool AppCoordinator::deferToHelperRecovery() {
    if (!credential) return false;
    std::optional<platform::UUID> device;
    if (identity) device = identity->id;
    if (!network->isHealthUnavailable(device) && !network->retryingProtection(device) &&
        !network->statusMatches(device)) {
        return false;
    }
    // A required update outranks the recovery, so the page keeps asking for the update instead of
    // showing a connection attempt.
    state.phase = state.updateRequired ? HostPhase::update : HostPhase::connecting;
    state.statisticsAvailable = false;
    return true;
}

asio::awaitable<void> AppCoordinator::reconcileProtectionAfterReboot() {
    const auto& latest = network->latest();
    const auto status = network->status();
    // Each condition must hold: protection known to be on (an unknown state does not count), the
    // helper's report that it was released after a reboot, and no tunnel up or on its way.
    // Otherwise the filter stays as it is.
    if (state.protectionActive != true || !latest || latest->protectionReleasedAfterReboot != true ||
        (status != NetworkController::Status::invalid && status != NetworkController::Status::disconnected)) {
        co_return;
    }
    try {
        auto turningOff = setup->setFilterEnabled(false);
        co_await std::move(turningOff);
    } catch (...) {
        // protectionActive keeps its value here, so a later pass finds the same conditions and
        // tries again.
        co_return;
    }
    if (setup->extensionBundled() || state.protectionActive == true) state.protectionActive = false;
}

// One background pass, run by tick() as an operation while nothing else runs. The early steps
// gather facts (filter, helper status, account) and the later ones act on them, so an early return
// means that the rest would work on stale or contradictory facts. Fields may change across each
// wait, which is why conditions are tested again along the way.
asio::awaitable<void> AppCoordinator::supervise() {
    // Every way out of the pass goes through here.
    struct EndOfPass {
        AppCoordinator* self;
        ~EndOfPass() { self->updateSupervisionActivity(); }
    } endOfPass{this};
    // The four fields are reset together, so that the next sample starts a new series and no
    // difference is taken across a gap in the tunnel.
    const auto clearTrafficSample = [this] {
        trafficSampleAt.reset();
        trafficSampleBytes = 0;
        trafficDelta60s = 0;
        hasTrafficSample = false;
    };

    // 1. The filter's state, when it can matter.
    if (setup->extensionBundled() && (preferences.killSwitch || state.protectionActive == true)) {
        std::optional<bool> enabled;
        try {
            auto checking = setup->isFilterEnabled();
            enabled = co_await std::move(checking);
        } catch (...) {}
        // A failed check stores "unknown". That compares unequal to true, so the steps below treat
        // it as protection not active until a later check succeeds.
        state.protectionActive = enabled;
    }

    // 2. The helper's status.
    std::exception_ptr failure;
    try {
        auto refreshing = network->refresh();
        co_await std::move(refreshing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Ends the pass: without a fresh status, the steps below could stop or start a tunnel on
        // old information.
        state.error = errorCode(failure);
        co_return;
    }

    // 3. Protection left from before a reboot.
    if (co_await passCancelled() || !sessionActive) co_return;
    {
        auto reconciling = reconcileProtectionAfterReboot();
        co_await std::move(reconciling);
    }

    // 4. A kill switch that waited for the guard's approval; then only the
    // phase of a helper that recovers by itself counts here.
    if (pendingKillSwitchReady()) {
        auto completing = completePendingKillSwitch();
        co_await std::move(completing);
    }
    deferToHelperRecovery();

    // 5. The managed site lists, at most every 6 h; a failed fetch waits
    // as long. An answer is taken only when it is not older than the stored
    // lists and they make a valid policy.
    if (api && wallClock_->seconds() >= nextSitesCheck) {
        nextSitesCheck = wallClock_->seconds() + managedSitesInterval;
        // Its own reference keeps the client alive across the wait, even if the member is replaced
        // or cleared meanwhile.
        std::shared_ptr<ControlAPI> client = api;
        std::optional<Dornick::Components::Schemas::ManagedSites> answer;
        try {
            auto fetching = client->managedSites();
            answer = co_await std::move(fetching);
        } catch (...) {
            // Recorded by the service client; nothing else remembers it.
        }
        // The sign is tested before the cast: -1 as an unsigned 64-bit number would be the largest
        // value and pass as newer than everything. An equal revision is accepted and renews
        // fetchedAt.
        if (answer && answer->revision >= 0 &&
            static_cast<std::uint64_t>(answer->revision) >= preferences.sitePreferences.revision) {
            // A throwaway policy used only for validate(); it holds nothing but the fetched lists,
            // so the user's own entries cannot make them fail.
            Brisko::RoutingPolicy lists;
            lists.countryRouting = false;
            lists.sites = answer->domains;
            lists.hosts = answer->hosts;
            bool valid = true;
            try {
                lists.validate();
            } catch (...) {
                valid = false;
            }
            if (valid) {
                // Copied after the fetch, so settings changed during that wait are kept. There is
                // no wait between this copy and the move back, so no change can slip in between
                // and be lost.
                AppPreferences copy = preferences;
                copy.sitePreferences.managed = answer->domains;
                copy.sitePreferences.managedHosts = answer->hosts;
                copy.sitePreferences.revision = static_cast<std::uint64_t>(answer->revision);
                copy.sitePreferences.fetchedAt = static_cast<std::uint64_t>(wallClock_->seconds());
                try {
                    copy.save(defaults_);
                    preferences = std::move(copy);
                } catch (...) {
                    // Not saved, not taken: the next fetch brings it again.
                }
            }
        }
    }

    // 6. The update check when it is due, then the helper's progress.
    if (wallClock_->seconds() >= nextUpdateCheck) {
        try {
            auto checking = checkForUpdate();
            co_await std::move(checking);
        } catch (...) {
            // Counted by the check; the next one is due after its back-off.
        }
    }
    {
        auto polling = pollUpdateStatus();
        co_await std::move(polling);
    }

    // 7. A helper that does not answer.
    if (state.phase == HostPhase::restarting) co_return;
    if (network->status() == NetworkController::Status::invalid && preferences.setupComplete) {
        // With the helper's files gone, set-up has to be done again. The flags change in memory
        // even when the save fails, so the phase below is right for this run in either case.
        if (!setup->isHelperInstalled()) {
            preferences.setupComplete = false;
            state.updateRequired = false;
            try {
                savePreferences();
            } catch (...) {}
            updatePhase();
            co_return;
        }
        // Its files are in place: it is restarting, not gone.
        state.statisticsAvailable = false;
        // With a wanted connection the page shows connecting while the helper comes back;
        // otherwise the phase is settled as usual. The pass ends either way, because no later step
        // can work without a helper.
        if (preferences.desiredConnected) {
            state.phase = HostPhase::connecting;
        } else {
            updatePhase();
        }
        co_return;
    }

    // 8. The account, at most once a minute, also after a failed refresh.
    if (credential) {
        const auto now = static_cast<std::uint64_t>(wallClock_->seconds());
        if (vpn_client_account_refresh_due(now, lastAccountCheck)) {
            lastAccountCheck = now;
            std::exception_ptr refreshFailure;
            try {
                auto refreshing = refreshAccount();
                co_await std::move(refreshing);
            } catch (...) {
                refreshFailure = std::current_exception();
            }
            // A cancellation, or a failure for which the cached profile may still be used, such as
            // an unreachable service where the policy core allows it, is passed over in silence.
            // Anything else goes to handleFailure.
            if (!refreshFailure) {
                updatePhase();
            } else if (!isCancellation(refreshFailure) && !cachedProfileAllowed(refreshFailure, std::nullopt)) {
                auto handling = handleFailure(refreshFailure);
                co_await std::move(handling);
            }
            // The catch above may have swallowed this pass's own cancellation, so it is looked up
            // here before any work on the tunnel starts.
            if (co_await passCancelled()) co_return;
        }
    }

    // 9. The helper's own recovery.
    if (deferToHelperRecovery()) co_return;

    // 10. The routing policy the helper applies.
    if (network->status() == NetworkController::Status::connected && credential) {
        auto wanted = effectivePolicy(preferences);
        // The comparison keeps an unchanged policy from being sent on every tick. A failure to
        // apply stores its error but does not end the pass: the readiness of the tunnel is still
        // judged below.
        if (network->policyDiffers(wanted) && identity) {
            try {
                auto applying = network->applyPolicy(std::move(wanted), identity->id);
                const Brisko::ProviderStatus applied = co_await std::move(applying);
                applyStatistics(applied);
            } catch (...) {
                state.error = errorCode(std::current_exception());
            }
        }
    }

    // 11. The tunnel's readiness.
    if (network->status() == NetworkController::Status::connected && credential) {
        const auto& latest = network->latest();
        std::optional<platform::UUID> device;
        if (identity) device = identity->id;
        // A missing report counts the same as one for another device. The pass then leaves that
        // tunnel alone: it is neither stopped nor counted in the statistics.
        if (!latest || !latest->status || latest->status->deviceID != device) {
            // The tunnel is another device's.
            state.error = std::string(toString(NativeError::busy));
            co_return;
        }
        if (deferToHelperRecovery()) co_return;
        // Taken as a copy, because latest refers to data inside the network controller.
        const Brisko::ProviderStatus status = *latest->status;
        // All three must be ready. A tunnel that is up but lacks working DNS or its proxy falls
        // through to the stop below.
        if (status.ready && status.dnsReady && status.proxyReady) {
            // Remembered so that the step from another phase into connected can be told from a
            // tunnel that was already up on the last pass.
            const HostPhase before = state.phase;
            state.phase = state.updateRequired ? HostPhase::update : HostPhase::connected;
            retryDelay = initialRetryDelay;
            applyStatistics(status);
            // A ready tunnel answers for the connection's own errors, not
            // for what the user's last action was refused with: that one
            // stays shown until the next action.
            if (state.phase == HostPhase::connected && state.error != actionError) state.error.reset();
            // Comes after applyStatistics, which has just set both counters from this status;
            // called earlier, it would sample the totals of the previous pass.
            sampleTraffic(state.receivedBytes + state.sentBytes, true);
            if (before != HostPhase::connected && (updateCheckFailures != 0 || !state.updateCheckedAt)) {
                // The smallest possible time makes the update check due on the next pass. This
                // happens on becoming connected when earlier checks failed or none has succeeded
                // yet, as the tunnel may now give a way to the service.
                nextUpdateCheck = std::numeric_limits<std::int64_t>::min();
            }
            co_return;
        }
        // Up for this device but not usable, and not recovering by itself.
        clearTrafficSample();
        try {
            // The pass ends after this stop, whether or not it worked; connecting again is left to
            // the reconnect step of a later pass.
            auto stopping = login->disconnectTracked(*this);
            co_await std::move(stopping);
            updatePhase();
        } catch (...) {
            state.error = errorCode(std::current_exception());
        }
        co_return;
    }

    // 12. Reconnect, spaced by the back-off of failed attempts.
    const bool wanted =
        vpn_client_wants_connection(credential.has_value(), preferences.autoConnect || state.protectionActive == true,
                                    preferences.desiredConnected, preferences.resumeAfterUpdate == true);
    // Wanting a connection is not enough: set-up must be complete, no update may be required and
    // the back-off time must have passed. Active protection counts like the auto-connect setting
    // in that wish.
    if (wanted && preferences.setupComplete && !state.updateRequired && credential &&
        wallClock_->seconds() >= nextReconnect) {
        std::exception_ptr connectFailure;
        try {
            auto connecting = connect();
            co_await std::move(connecting);
        } catch (...) {
            connectFailure = std::current_exception();
        }
        if (connectFailure) {
            auto handling = handleFailure(connectFailure);
            co_await std::move(handling);
        }
        co_return;
    }
    clearTrafficSample();
    // Reached without a connected tunnel and without a reconnect attempt, so a phase that still
    // says connected is out of date and is settled again.
    if (state.phase == HostPhase::connected) updatePhase();
}

// Holds at most one process activity, exactly while the coordinator has work that idle throttling
// would disturb. It runs after every pass and on every publish, so the decision follows each
// change of phase or settings, and repeated calls with the same answer change nothing.
void AppCoordinator::updateSupervisionActivity() {
    const auto hold = [this] {
        // Comes first, so sleep or an inactive session ends the activity even while the phase says
        // connected.
        if (systemSleeping || !sessionActive) return false;
        switch (state.phase) {
            case HostPhase::connecting:
            case HostPhase::connected:
            case HostPhase::disconnecting:
            case HostPhase::updating:
                return true;
            case HostPhase::uninstalled:
                return false;
            default:
                break;
        }
        // Other phases are decided by what the helper is doing, then by whether a reconnect is to
        // be expected. Signed out, with the helper disconnected and no resume after an update
        // pending, the answer is no.
        const auto status = network->status();
        if (status == NetworkController::Status::connecting || status == NetworkController::Status::connected) {
            return true;
        }
        if (preferences.desiredConnected && credential && preferences.setupComplete && !state.updateRequired) {
            return true;
        }
        return preferences.resumeAfterUpdate == true;
    }();
    if (hold) {
        if (!maintenanceActivity) {
            maintenanceActivity =
                activity_->begin(platform::ProcessActivity::userInitiatedAllowingIdleSystemSleep, activityReason);
        }
    } else {
        endSupervisionActivity();
    }
}

void AppCoordinator::endSupervisionActivity() {
    if (!maintenanceActivity) return;
    activity_->end(*maintenanceActivity);
    // Dropping the token ensures that it is ended once, and lets a later pass begin a new
    // activity.
    maintenanceActivity.reset();
}

// ---- publishing

void AppCoordinator::updatePhase() {
    std::optional<platform::UUID> device;
    if (identity) device = identity->id;
    // Everything is read at the time of the call, so callers must change the credential, the
    // preferences or updateRequired first and settle the phase afterwards.
    state.phase = settled(state.phase, credential.has_value(), state.access, preferences.setupComplete,
                          state.updateRequired, network->isTunnelReady(device));
}

// Builds the page's view from a copy of the state plus live values of the helper, the set-up and
// the preferences. What is derived for display stays in the copy and does not feed back into later
// decisions. The revision rises only when something visible changed.
HostState AppCoordinator::publishSnapshot() {
    HostState copy = state;
    std::optional<platform::UUID> device;
    if (identity) device = identity->id;
    const bool healthUnavailable = network->isHealthUnavailable(device);
    // Added to the copy only, so the hint disappears by itself once the tunnel's health is known
    // again. An error that is already there takes precedence.
    if (copy.phase == HostPhase::connecting && healthUnavailable && !copy.error) copy.error = "dnsUnavailable";

    const std::string key = std::string(toString(copy.phase)) + ":" + copy.error.value_or("");
    // The key joins phase and error, so a record is written only when one of them changes and not
    // on every status request.
    if (loggedState != key) {
        Brisko::DiagnosticFields fields;
        const std::string phase(toString(copy.phase));
        fields.phase = phase;
        if (copy.error) fields.code = *copy.error;
        Brisko::DiagnosticLog::shared().record(Brisko::DiagnosticEvent::stateChanged, fields);
        loggedState = key;
    }

    // The start time survives a phase change while only the health is unavailable. Connected since
    // 1000 and back to connecting at 1500 for that reason, the page still counts from 1000 after
    // the recovery; for another reason the time is cleared.
    if (copy.phase == HostPhase::connected) {
        if (!connectedSince) connectedSince = wallClock_->seconds();
    } else if (!healthUnavailable) {
        connectedSince.reset();
    }
    updateSupervisionActivity();

    const auto status = network->status();
    const auto& latest = network->latest();
    // Two levels of absence: a null pointer means no report at all, an empty optional a report
    // without a status. It points into the network controller and is used only within this method,
    // which never waits.
    const std::optional<Brisko::ProviderStatus>* provider = nullptr;
    if (latest) provider = &latest->status;
    // Set to the current number before the comparison at the end, so that the revision itself
    // never makes two otherwise equal snapshots differ.
    copy.revision = revision;
    if (setup->extensionBundled()) {
        copy.killSwitch = preferences.killSwitch;
    } else {
        copy.killSwitch.reset();
    }
    copy.protectionApprovalPending = setup->approvalPending();
    copy.protocolMode = preferences.protocolMode;
    copy.activeTransport = EncodedNull<std::string>();
    // Shown only when the phase, the helper's status and the provider agree, so a transport left
    // in an old report is not shown for a connection that is gone.
    if (copy.phase == HostPhase::connected && status == NetworkController::Status::connected && provider && *provider &&
        (*provider)->activeTransport) {
        copy.activeTransport = *(*provider)->activeTransport;
    }
    copy.connectingStage = EncodedNull<std::string>();
    if (copy.phase == HostPhase::connecting && status == NetworkController::Status::connecting && provider &&
        *provider && (*provider)->connectingStage) {
        copy.connectingStage = *(*provider)->connectingStage;
    }
    copy.connectedSince = connectedSince;
    copy.showTrafficSpeed = preferences.showTrafficSpeed.value_or(false);
    copy.language = preferences.language;
    copy.countryRouting = preferences.countryRouting;
    copy.sitePreferences = preferences.sitePreferences;
    const auto effective =
        preferences.sitePreferences.policy(preferences.countryRouting, preferences.sites, preferences.hosts);
    copy.sites = effective.sites;
    copy.hosts = effective.hosts;
    copy.apps = appViews();
    copy.appliedCountryRouting = EncodedNull<bool>();
    if (status == NetworkController::Status::connected && provider && *provider && (*provider)->policy) {
        copy.appliedCountryRouting = (*provider)->policy->get().countryRouting;
    }
    Brisko::RoutingPolicy wanted;
    wanted.countryRouting = effective.countryRouting;
    wanted.sites = effective.sites;
    wanted.hosts = effective.hosts;
    wanted.apps = preferences.apps;
    // True while the saved choice differs from what the helper has, for example between saving a
    // new site and the pass that applies it.
    copy.routingPending = network->policyDiffers(wanted);
    copy.routingNotice = preferences.routingNotice;
    // A connection that is to resume after an update counts as wanted, although the setting itself
    // may be off in the meantime.
    copy.desiredConnected = preferences.desiredConnected || preferences.resumeAfterUpdate == true;
    copy.autoConnect = preferences.autoConnect;
    copy.setupComplete = preferences.setupComplete;
    // A helper that answers is installed by definition. Only when it does not is the disk
    // consulted, and only if set-up was ever completed.
    copy.helperInstalled =
        status != NetworkController::Status::invalid || (preferences.setupComplete && setup->isHelperInstalled());
    setup->refreshStatus(false);
    copy.setupState = setup->daemonEnabled() ? "ready" : std::string(toString(setup->extensionState()));
    copy.launchAtLogin = setup->loginItemEnabled();
    copy.loginApprovalRequired = setup->loginItemAwaitingApproval();
    copy.busy = operations->userBusy();
    copy.pendingPromo = preferences.pendingPromo;
    copy.deviceID = device;

    // An unchanged snapshot goes out under its old number: two equal answers both carry 7, and the
    // next one that differs carries 8.
    if (lastPublishedSnapshot && *lastPublishedSnapshot == copy) return copy;
    ++revision;
    copy.revision = revision;
    lastPublishedSnapshot = copy;
    return copy;
}

// Without statistics the counters go to zero along with the flag, so totals of an earlier tunnel
// are not taken for current ones.
void AppCoordinator::applyStatistics(const Brisko::ProviderStatus& status) {
    state.statisticsAvailable = status.statistics.has_value();
    state.receivedBytes = status.statistics ? status.statistics->receivedBytes : 0;
    state.sentBytes = status.statistics ? status.statistics->sentBytes : 0;
}

std::vector<HostState::AppView> AppCoordinator::appViews() {
    if (preferences.apps.empty()) {
        cachedAppViews.reset();
        return {};
    }
    const auto now = monotonicClock_->now();
    // Building a view reads a property list and checks files on disk, so the views are reused
    // while the list of paths is the same and they are younger than appViewLifetime. The monotonic
    // clock keeps a changed system time from stretching or cutting that age.
    if (cachedAppViews && cachedAppViews->paths == preferences.apps &&
        now - cachedAppViews->refreshedAt < appViewLifetime) {
        return cachedAppViews->views;
    }
    std::vector<HostState::AppView> views;
    views.reserve(preferences.apps.size());
    for (const auto& path : preferences.apps) views.push_back(appView(path));
    cachedAppViews = AppViewCache{preferences.apps, now, views};
    return views;
}

// ---- per-app routing paths

namespace {

// Compares the last four characters in lower case, so "Tool.APP" counts too. The cast to unsigned
// char is required: tolower is undefined for the negative values that bytes outside ASCII can have
// as char.
bool endsWithApp(std::string_view name) {
    if (name.size() < 4) return false;
    std::string tail(name.substr(name.size() - 4));
    for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".app";
}

// The bundle's Info.plist (XML or binary); empty when unreadable.
std::string bundleInfo(const std::filesystem::path& bundle) {
    try {
        return platform::readFile(bundle / "Contents/Info.plist", 1024 * 1024);
    } catch (...) {
        return {};
    }
}

std::filesystem::path nearestBundle(const std::filesystem::path& start) {
    // Climbs one folder at a time and stops at the innermost bundle. The root has no relative
    // part, which ends the loop; the starting folder is then returned unchanged.
    for (auto folder = start; folder.has_relative_path(); folder = folder.parent_path()) {
        if (endsWithApp(folder.filename().string())) return folder;
    }
    return start;
}

}  // namespace

// An ordinary folder only has to exist. A bundle must also name an executable file that is present
// and marked executable.
bool AppCoordinator::isAvailableApplication(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::is_directory(path, error)) return false;
    if (!endsWithApp(path)) return true;
    const auto executable = Brisko::TrashedApplication::propertyListString(bundleInfo(path), "CFBundleExecutable");
    // The name comes from the bundle's own property list and must be a single file name. A slash
    // or a dot name could lead out of Contents/MacOS, so "../tool" is refused.
    if (executable.empty() || executable.find('/') != std::string::npos || executable == "." || executable == "..") {
        return false;
    }
    const auto file = std::filesystem::path(path) / "Contents/MacOS" / executable;
    const auto status = std::filesystem::status(file, error);
    if (error || !std::filesystem::is_regular_file(status)) return false;
    using std::filesystem::perms;
    // One execute bit of owner, group or others is enough; whether the current user may run the
    // file is not tested here.
    return (status.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) != perms::none;
}

HostState::AppView AppCoordinator::appView(const std::string& path) const {
    HostState::AppView view;
    view.path = path;
    const auto last = std::filesystem::path(path).filename();
    if (endsWithApp(path)) {
        const auto info = bundleInfo(path);
        // The display name wins over the plain bundle name. When both are missing or empty, the
        // folder name without its ending is used, so "Tool.app" becomes "Tool".
        for (const char* key : {"CFBundleDisplayName", "CFBundleName"}) {
            auto name = Brisko::TrashedApplication::propertyListString(info, key);
            if (!name.empty()) {
                view.name = std::move(name);
                break;
            }
        }
        if (view.name.empty()) view.name = last.stem().string();
    } else {
        view.name = last.string();
    }
    // A bundle's property list and its folder name are anybody's bytes; the
    // snapshot that shows them must stay encodable.
    view.name = repairedUtf8(view.name);
    view.available = isAvailableApplication(path);
    return view;
}

// Turns the given text into the one canonical path under which an app is stored, or throws the
// reason for refusing it. The cheap text checks come first, then the file system, then the policy
// core's rules, and last the test against the running app, which needs the final form of the path.
std::string AppCoordinator::normalizeApplicationPath(const std::string& path) const {
    // Always throws; its return type exists only so that the callers can write "return
    // refuse(...)" in a function that returns a string.
    const auto refuse = [](NativeError error) -> std::string { throw NativeException(error); };
    const auto blank = [](unsigned char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    std::size_t begin = 0;
    std::size_t end = path.size();
    while (begin < end && blank(static_cast<unsigned char>(path[begin]))) ++begin;
    while (end > begin && blank(static_cast<unsigned char>(path[end - 1]))) --end;
    const std::string trimmed = path.substr(begin, end - begin);
    if (trimmed.empty() || trimmed.size() > 1024 || trimmed.front() != '/')
        return refuse(NativeError::unsupportedAppPath);

    const auto canonical = platform::canonicalPath(trimmed);
    if (!canonical) return refuse(NativeError::appNotFound);
    // Links on the way may lead to folder names that are not UTF-8, which
    // neither the stored settings nor the snapshot can hold.
    if (!isValidUtf8(*canonical)) return refuse(NativeError::unsupportedAppPath);
    const auto local = platform::isLocalVolume(*canonical);
    // The answer has three values: none when the volume cannot be determined, which reads as a
    // missing app, false for a volume that is not local, which is not supported, and true to go
    // on.
    if (!local) return refuse(NativeError::appNotFound);
    if (!*local) return refuse(NativeError::unsupportedAppPath);

    std::filesystem::path kept("/");
    for (const auto& component : std::filesystem::path(*canonical).relative_path()) {
        kept /= component;
        // Cuts the path at its first bundle, so a helper inside an app stands for the whole app:
        // /Applications/A.app/Contents/B.app becomes /Applications/A.app. A path without a bundle
        // is kept in full.
        if (endsWithApp(component.string())) break;
    }
    const std::string bundle = kept.string();
    if (!isAvailableApplication(bundle)) return refuse(NativeError::appNotFound);

    const auto answer = Brisko::SitePreferences::call({{"op", "normalizeApp"}, {"path", bundle}});
    if (!answer.is_object()) return refuse(NativeError::unsupportedAppPath);
    // Every value must be a string before one is read, because get<std::string>() throws on
    // another JSON type and that exception would carry no useful code.
    for (const auto& [key, value] : answer.items()) {
        if (!value.is_string()) return refuse(NativeError::unsupportedAppPath);
    }
    if (answer.contains("error")) {
        // An error text that has no matching NativeError is reported as an unsupported path.
        return refuse(
            nativeErrorFromString(answer["error"].get<std::string>()).value_or(NativeError::unsupportedAppPath));
    }
    if (!answer.contains("path")) return refuse(NativeError::unsupportedAppPath);
    const std::string normalized = answer["path"].get<std::string>();

    const auto ownFolder =
        wiring_.ownBundle.empty()
            ? nearestBundle(std::filesystem::path(platform::executablePath().value_or("/")).parent_path())
            : wiring_.ownBundle;
    const auto own = platform::canonicalPath(ownFolder.string());
    if (!own) throw std::system_error(errno, std::generic_category(), "the running app's bundle");
    // The chosen folder contains the own bundle, or is it: component-wise
    // prefix of the canonical paths, never a text prefix.
    const auto chosen = std::filesystem::path(normalized);
    const auto ownPath = std::filesystem::path(*own);
    auto c = chosen.begin();
    auto o = ownPath.begin();
    while (c != chosen.end() && o != ownPath.end() && *c == *o) {
        ++c;
        ++o;
    }
    // Reaching the end of the chosen path means that all its components matched, so it is the own
    // bundle or a folder above it: /Applications is refused when the app runs from
    // /Applications/X.app, while /Applications/Y.app stops at its second name and passes.
    if (c == chosen.end()) return refuse(NativeError::ownAppNotAllowed);
    // Starts as true and becomes false only on a clear "no" from the core. An exception or an
    // answer that is not a boolean therefore refuses the path. This covers the other direction, a
    // path inside the own bundle.
    bool contained = true;
    try {
        const auto inside =
            Brisko::SitePreferences::call({{"op", "containsApp"}, {"container", *own}, {"path", normalized}});
        contained = !inside.is_boolean() || inside.get<bool>();
    } catch (...) {}
    if (contained) return refuse(NativeError::ownAppNotAllowed);
    return normalized;
}

// ---- error codes and quit

namespace {

bool storageFailure(const std::error_code& code) {
    // The numbers below mean these errors only in the generic and system categories; another
    // category may use the same values for something else.
    if (code.category() != std::generic_category() && code.category() != std::system_category()) return false;
    return code.value() == ENOSPC || code.value() == EDQUOT || code.value() == EROFS || code.value() == EFBIG;
}

}  // namespace

// Rethrows the stored exception to sort it by type into the short code that the page shows. The
// first matching handler wins, so the specific types stand before std::system_error. Whatever is
// not recognized, including a null pointer, becomes serviceUnavailable.
std::string AppCoordinator::errorCode(const std::exception_ptr& failure) {
    if (!failure) return std::string(toString(NativeError::serviceUnavailable));
    try {
        std::rethrow_exception(failure);
    } catch (const Brisko::UpdateError& error) {
        return std::string(toString(error.failure()));
    } catch (const NativeException& error) {
        return std::string(toString(error.error()));
    } catch (const ControlException& error) {
        return std::string(toString(error.failure()));
    } catch (const Brisko::TunnelProfileException& error) {
        return error.error() == Brisko::TunnelProfileError::expired ? "expired" : "invalid_response";
    } catch (const Brisko::PlovekException&) {
        return "invalid_request";
    } catch (const Cancelled&) {
        return "cancelled";
    } catch (const Brisko::LoginAttemptError& error) {
        // Other sign-in errors have no code of their own and fall through to the general one at
        // the end.
        if (error.error() == Brisko::LoginError::cancelled) return "cancelled";
    } catch (const std::system_error& error) {
        // A write that the disk refused (the settings, a copy to the Trash)
        // is the user's to mend: the page asks to free space.
        if (storageFailure(error.code())) return "storageUnavailable";
    } catch (...) {}
    return std::string(toString(NativeError::serviceUnavailable));
}

// Translates the failure into the code that the policy core knows and leaves the decision to it.
// No failure, or one of an unknown type, means no. A missing account status is passed as null.
bool AppCoordinator::cachedProfileAllowed(const std::exception_ptr& failure,
                                          const std::optional<std::string>& accountStatus) {
    if (!failure) return false;
    std::string code;
    try {
        std::rethrow_exception(failure);
    } catch (const ControlException& error) {
        code = toString(error.failure());
    } catch (const api::TransportError&) {
        code = "api_unreachable";
    } catch (const api::ClientError& error) {
        // A client error counts as an unreachable service only when a transport error caused it; a
        // bad answer, for instance, does not open the way to the cached profile.
        if (!error.underlyingAs<api::TransportError>()) return false;
        code = "api_unreachable";
    } catch (const NativeException& error) {
        code = toString(error.error());
    } catch (...) {
        return false;
    }
    return vpn_client_cached_profile_allowed(code.c_str(), accountStatus ? accountStatus->c_str() : nullptr);
}

void AppCoordinator::requestSystemQuit(std::function<void(bool refused)> reply) {
    // Every request that arrives while one is answered waits for that
    // answer, so none is told "go ahead" before the quit has actually run.
    quitReplies_.push_back(std::move(reply));
    // Only the first request starts the quit; later ones have just joined the list and get the
    // same answer.
    if (handlingSystemQuit) return;
    handlingSystemQuit = true;
    Task::Body body = [this]() { return finishSystemQuit(); };
    runtime_->spawn(std::move(body), std::make_shared<TaskContext>());
}

asio::awaitable<void> AppCoordinator::finishSystemQuit() {
    HostAction quit;
    quit.operation = HostAction::Operation::quit;
    // The quit goes through the normal action entry, so it waits for start-up and for admission
    // like an action of the user. An error in the resulting snapshot counts as a refusal.
    auto handled = handle(quit);
    HostState snapshot = co_await std::move(handled);
    const bool refused = snapshot.error.has_value();
    // The flag is cleared and the list moved out before a reply runs. A reply that asks for
    // another quit then starts a new round instead of changing the list being walked.
    handlingSystemQuit = false;
    auto replies = std::move(quitReplies_);
    quitReplies_.clear();
    for (auto& reply : replies) {
        if (reply) reply(refused);
    }
    // Comes after the replies, so everyone who asked has the answer before the process is told to
    // end.
    if (!refused) wiring_.terminate();
}

std::vector<std::pair<std::string, std::string>> AppCoordinator::diagnosticState() const {
    const auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
    std::string device;
    if (identity) {
        device = identity->id.toString();
        std::transform(device.begin(), device.end(), device.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
    // Prefers the error of the last snapshot, which may hold a hint such as dnsUnavailable that
    // never enters the stored state. Before the first publish the stored error is used.
    const auto snapshotError = lastPublishedSnapshot ? lastPublishedSnapshot->error : state.error;
    // The refresh is throttled, so the cached statuses may be one refresh
    // old.
    setup->refreshStatus(false);
    const std::string setupState = setup->daemonEnabled() ? "ready" : std::string(toString(setup->extensionState()));
    setup->refreshStatus(false);
    const bool approvalGranted = setup->daemonEnabled();
    // Every value is text. Without a sign-in or a device the matching entries are empty strings,
    // while a missing error is written as "none".
    return {
        {"subject", credential ? std::to_string(credential->userID) : std::string()},
        {"username", credential ? credential->username : std::string()},
        {"deviceID", device},
        {"phase", std::string(toString(state.phase))},
        {"error", snapshotError.value_or("none")},
        {"setupState", setupState},
        {"setupComplete", flag(preferences.setupComplete)},
        {"helperInstalled", flag(network->status() != NetworkController::Status::invalid)},
        {"approvalGranted", flag(approvalGranted)},
        {"updateRequired", flag(state.updateRequired)},
        {"desiredConnected", flag(preferences.desiredConnected)},
        {"countryRouting", flag(preferences.countryRouting)},
        {"autoConnect", flag(preferences.autoConnect)},
        {"countryRanges", state.countryRanges},
        {"killSwitch", flag(preferences.killSwitch)},
        {"protocolMode", preferences.protocolMode},
        {"osVersion", platform::operatingSystemVersion()},
    };
}

}  // namespace Morvik
