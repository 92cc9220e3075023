#pragma once
// The coordinator: the one object that owns the host library's product
// state, behind morvik_request. It is made once, on the main thread, by the
// first request (`shared`), admits one action at a time through
// HostOperations, runs the commands, keeps the account, connection, settings
// and update state, and answers every action with a published HostState.
//
// Thread safety: none. Every member is used on the main thread (the queue
// the coordinator was made with) only; waits suspend and resume there, so
// actions interleave only at their suspension points and fields may change
// across a wait.
// Failures: handle() never fails, every failure of an action ends up in the
// answered snapshot's `error`; the synchronous members never fail; the
// routines (connect, disconnectReleasingProtection, perform) raise coded
// errors (NativeException, ControlException, ...) or Cancelled.
// Per-task values: the operation a task performs and its operation id live
// in its TaskContext, bound around each resumption on the main queue and in
// each pool job (so around every diagnostic record and helper exchange) and
// unbound at every suspension; interleaved actions never see each other's.
// Limits: the instance lives until the process ends; the neighbours it is
// given (CoordinatorServices.h) must live as long.
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "AnalyticsKX/AnalyticsClient.h"
#include "Brisko/HelperCommand.h"
#include "Brisko/HelperReply.h"
#include "Brisko/ProviderStatus.h"
#include "Brisko/RoutingPolicy.h"
#include "Brisko/SignedUpdate.h"
#include "Morvik/AppPreferences.h"
#include "Morvik/AppUpdates.h"
#include "Morvik/CoordinatorServices.h"
#include "Morvik/Credential.h"
#include "Morvik/DeviceIdentity.h"
#include "Morvik/HostAction.h"
#include "Morvik/HostOperations.h"
#include "Morvik/HostState.h"
#include "Morvik/NetworkController.h"
#include "Morvik/Runtime.h"
#include "Morvik/Task.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/ProcessActivity.h"
#include "platform/UserDefaults.h"
#include "platform/WorkspaceEvents.h"

namespace Morvik {

class AuthSession;
class ControlAPI;
class KeychainWorker;

class AppCoordinator {
public:
    using Sleep = std::function<asio::awaitable<void>(std::chrono::nanoseconds)>;
    using StartUp = std::function<asio::awaitable<void>(AppCoordinator&)>;

    // What the coordinator is built with. Every empty member takes the
    // product's own value (named beside it).
    struct Wiring {
        // The process's default main context.
        std::optional<platform::MainQueue> queue;
        // The helper's socket under the system root, uid 0, 45 s, 3.
        NetworkController::Settings network;
        // The bundle identifier followed by ".credentials".
        std::string vaultService;
        // The user's HOME (the user database's home when unset).
        std::filesystem::path home;
        std::shared_ptr<AccountConnection> account;
        std::shared_ptr<SystemIntegration> system;
        std::shared_ptr<AuthSession> session;
        std::shared_ptr<platform::ProcessActivity> activity;
        std::shared_ptr<platform::Clock> wallClock;
        std::shared_ptr<platform::Clock> monotonicClock;
        // The ticker's pause, on the boot-time clock.
        Sleep tickSleep;
        // Replaces the start-up task's body (start()).
        StartUp startUp;
        // The workspace's sleep, wake and session notifications: logind's on
        // the system bus.
        std::shared_ptr<platform::WorkspaceEvents> workspace;
        // The client of makeAnalyticsClient(home).
        std::shared_ptr<AnalyticsKX::AnalyticsClient> analytics;
        // How an accepted system quit ends the app: the shell's terminate
        // handler (QuitEvents), else the default GApplication's quit.
        std::function<void()> terminate;
        // The running app's bundle: the nearest ".app" folder above the
        // running executable.
        std::filesystem::path ownBundle;
        // The process's one serial worker for key-chain calls: a new one.
        std::shared_ptr<KeychainWorker> keychain;
        // The update road's feed, notices, idle time and windows: the
        // product's own for every empty member (Morvik/AppUpdates.h).
        std::shared_ptr<AppUpdates> updates;
    };

    static constexpr std::uint64_t initialRetryDelay = 2;
    static constexpr std::chrono::seconds tickPeriod{2};
    static constexpr std::chrono::seconds appViewLifetime{30};
    static constexpr std::int64_t managedSitesInterval = 21'600;
    static constexpr std::string_view activityReason = "VPN connection supervision";

    explicit AppCoordinator(Wiring wiring);
    ~AppCoordinator();
    AppCoordinator(const AppCoordinator&) = delete;
    AppCoordinator& operator=(const AppCoordinator&) = delete;

    // The process-wide coordinator, made on first use on the main thread.
    static AppCoordinator& shared();
    // Whether `shared` exists yet.
    static bool sharedExists();
    // Replaces how `shared` is built; only before its first use (tests and
    // embedders that wire their own neighbours).
    static void setSharedFactory(std::function<std::unique_ptr<AppCoordinator>()> factory);

    // ---- action entry, frame and commands
    asio::awaitable<HostState> handle(HostAction action);
    asio::awaitable<void> runAction(HostAction action);
    asio::awaitable<void> perform(HostAction action);
    asio::awaitable<void> handleFailure(std::exception_ptr failure);
    // The action the running task performs; none for automatic work.
    static std::optional<HostAction::Operation> currentOperation();

    asio::awaitable<void> connect();
    asio::awaitable<void> disconnectReleasingProtection();
    // ---- sign-in commands
    // signIn, or switchAccount (signed out first, the saved code cleared,
    // the account service asked for a choice of accounts).
    asio::awaitable<void> signIn(HostAction action, bool switching);
    asio::awaitable<void> admit();
    asio::awaitable<void> redeemPromo(HostAction action);
    void resetAccountState();
    void endSupervisionActivity();
    // Trimmed, upper case, "^[A-Z0-9_-]{6,64}$"; else ControlFailure
    // promo_format.
    static std::string normalizePromoCode(std::string_view code);

    // ---- set-up, removal, system pages and updates
    asio::awaitable<void> setupHelper();
    asio::awaitable<void> uninstallApp();
    void openBilling();
    // The feed check with its bookkeeping: a failure adds one to
    // updateCheckFailures and pushes nextUpdateCheck back by the policy
    // core's delay before it is raised.
    asio::awaitable<void> checkForUpdate();
    // The user's update: installationRequired outside the installed app;
    // ends quietly when the check recorded no release.
    asio::awaitable<void> stageUpdate();
    // Whether the running bundle is the installed app, or lies directly in
    // the installed location's folder (both resolved).
    bool runsInstalledApp() const;
    bool runsFromApplications() const;
    // ---- the update road (AppUpdates.cpp)
    // One helper exchange on the pool, in a task of its own, resumed here;
    // its errors pass through unchanged.
    asio::awaitable<Brisko::HelperReply> sendHelperCommand(Brisko::HelperCommand command);
    // The feed read and verified, and what it means for the offer and the
    // notices; raises at the failed step and leaves the failure's
    // bookkeeping to checkForUpdate.
    asio::awaitable<void> readUpdateFeed();
    // The user's staging of the checked release through the helper, up to
    // the installation: the helper set up first when it must be, status
    // polls until ready or 1,200 s, then installUpdate.
    asio::awaitable<void> stageCheckedRelease();
    // The supervision pass's poll of the helper's progress, with the
    // background staging and its back-off; never raises.
    asio::awaitable<void> pollUpdateStatus();
    // Records the update's start durably, then asks the helper (once more
    // after a failed exchange); true when the helper is installing.
    asio::awaitable<bool> installUpdate(std::string version);
    void notifyUpdateReady(const std::string& version);
    void notifyUpdateAvailable(const std::string& version);
    void sampleTraffic(std::uint64_t totalBytes, bool connected);
    asio::awaitable<bool> autoApplyUpdateWhenIdle(std::string version);
    asio::awaitable<bool> autoApplyUpdateAtStartup(Brisko::UpdateProgress::Phase phase, std::string version);
    bool isAtInstalledLocation() const;
    AppUpdates& updates() { return *wiring_.updates; }
    // ---- account, devices and sign-out
    // The account and the device list, fetched side by side; the access,
    // grant and device limit written, the tunnel stopped when the access no
    // longer allows it, the devices applied. Nothing without a service client.
    asio::awaitable<void> refreshAccount();
    // Normalises, keeps the code as pending until the service took it, then
    // refreshes the account.
    asio::awaitable<void> redeemPromoCode(std::string code);
    asio::awaitable<void> refreshDevices();
    asio::awaitable<void> signOut();
    asio::awaitable<void> revoke(std::optional<platform::UUID> deviceID);

    // ---- settings
    asio::awaitable<void> changeSettings(HostAction action);
    asio::awaitable<void> setProtectionFilter(bool enabled);

    // ---- routing
    asio::awaitable<void> changeRouting(HostAction action);
    asio::awaitable<void> siteCheck(HostAction action);
    // One site check with the helper, on a pool thread and in a task of its
    // own with no action context; raises the exchange's error.
    asio::awaitable<Brisko::HelperReply> siteCheckReply(std::string url, platform::UUID deviceID,
                                                        std::optional<bool> readyOnly);
    // The routing policy these preferences ask for.
    static Brisko::RoutingPolicy effectivePolicy(const AppPreferences& from);

    // ---- start-up and the workspace observers
    // The start-up task's body: the quit handler, the log, the helper's
    // state and pending update, the stored session, a resumed connection,
    // then (also after a failed step) the activity, the observers and the
    // ticker. Never fails; a failed step goes through handleFailure.
    asio::awaitable<void> start();
    asio::awaitable<void> sessionDidResignActive();
    asio::awaitable<void> sessionDidBecomeActive();
    asio::awaitable<void> systemWillSleep();
    asio::awaitable<void> systemDidWake();
    // Runs systemDidWake only while the system is marked asleep.
    asio::awaitable<void> screensDidWake();
    asio::awaitable<void> disconnectForInactiveSession();
    // The kill switch the user turned on before the guard was approved, for
    // the account still signed in, with the guard now activated.
    bool pendingKillSwitchReady() const;
    asio::awaitable<void> completePendingKillSwitch();
    // The guard's approval arrived: completes a pending kill switch as a
    // background operation when nothing else runs.
    asio::awaitable<void> protectionApproved();

    // ---- ticker and activity
    void startTicker();
    asio::awaitable<void> tick();
    asio::awaitable<void> supervise();
    // The helper is bringing this device's tunnel back by itself: the phase
    // shows it (connecting, or update) and the pass leaves the tunnel alone.
    bool deferToHelperRecovery();
    // Turns off a content filter that the helper's protection left on from
    // before a reboot, once no tunnel needs it; a failure is ignored.
    asio::awaitable<void> reconcileProtectionAfterReboot();
    void updateSupervisionActivity();

    // ---- publishing
    void updatePhase();
    HostState publishSnapshot();
    void applyStatistics(const Brisko::ProviderStatus& status);
    std::vector<HostState::AppView> appViews();
    HostState::AppView appView(const std::string& path) const;

    // ---- per-app routing paths
    // The canonical path of the application bundle the user chose, or
    // NativeException (unsupportedAppPath, appNotFound, ownAppNotAllowed, a
    // code the policy core names); std::system_error when the own bundle's
    // path cannot be resolved.
    std::string normalizeApplicationPath(const std::string& path) const;
    // An existing folder; for a ".app" folder, one whose Info.plist names an
    // executable that exists and may be run.
    static bool isAvailableApplication(const std::string& path);

    // ---- error codes and quit
    static std::string errorCode(const std::exception_ptr& failure);
    static bool cachedProfileAllowed(const std::exception_ptr& failure,
                                     const std::optional<std::string>& accountStatus);
    // The system's quit request: `reply(refused)` is called once the quit
    // action has run (refused when its snapshot carries an error). A second
    // request while the first is answered gets the first one's outcome.
    void requestSystemQuit(std::function<void(bool refused)> reply);
    // The flat state map of the diagnostics export.
    std::vector<std::pair<std::string, std::string>> diagnosticState() const;

    // ---- analytics wiring
    static std::shared_ptr<AnalyticsKX::AnalyticsClient> makeAnalyticsClient(const std::filesystem::path& home);
    void captureScreenView(const std::optional<std::string>& screen, const std::optional<std::string>& onboardingStep);
    void captureControlChange(const HostAction& action);
    AnalyticsKX::AnalyticsOperationID captureActionStarted(AnalyticsKX::AnalyticsActionId action);
    void captureActionAccepted(const AnalyticsKX::AnalyticsOperationID& operation);
    void captureActionFailed(const AnalyticsKX::AnalyticsOperationID& operation, const std::exception_ptr& error);

    // Saves `preferences` to the standard user defaults; raises the write's
    // error.
    void savePreferences();

    Runtime& runtime() { return *runtime_; }
    KeychainWorker& keychain() { return *wiring_.keychain; }
    platform::UserDefaults& defaults() { return defaults_; }
    const Wiring& wiring() const { return wiring_; }

    // ---- stored fields, main thread only
private:
    Wiring wiring_;
    std::unique_ptr<Runtime> runtime_;

public:
    std::shared_ptr<AnalyticsKX::AnalyticsClient> analytics;
    std::unique_ptr<NetworkController> network;
    std::shared_ptr<SystemIntegration> setup;
    std::shared_ptr<AccountConnection> login;
    std::string vaultService;
    std::shared_ptr<AuthSession> session;
    AppPreferences preferences;
    HostState state;
    std::uint64_t revision = 0;
    std::optional<Credential> credential;
    std::shared_ptr<ControlAPI> api;
    std::optional<DeviceIdentity> identity;
    std::optional<Task> initialization;
    std::unique_ptr<HostOperations> operations;
    std::optional<Task> ticker;
    bool sessionActive = true;
    bool systemSleeping = false;
    // Wall-clock seconds since the Unix epoch; the distant past is the
    // lowest value.
    std::int64_t nextReconnect = std::numeric_limits<std::int64_t>::min();
    std::uint64_t retryDelay = initialRetryDelay;
    std::uint64_t lastAccountCheck = 0;
    std::vector<std::shared_ptr<void>> observers;
    std::optional<Brisko::SignedUpdate> updateRelease;
    std::int64_t nextSitesCheck = std::numeric_limits<std::int64_t>::min();
    std::int64_t nextUpdateCheck = std::numeric_limits<std::int64_t>::min();
    std::uint32_t updateCheckFailures = 0;
    std::int64_t nextBackgroundStageAt = std::numeric_limits<std::int64_t>::min();
    std::uint32_t backgroundStageFailures = 0;
    bool uiVisible = false;
    // Wall-clock nanoseconds since the Unix epoch.
    std::optional<std::int64_t> trafficSampleAt;
    std::uint64_t trafficSampleBytes = 0;
    std::uint64_t trafficDelta60s = 0;
    bool hasTrafficSample = false;
    std::optional<std::int64_t> connectedSince;
    std::optional<std::string> loggedState;
    // The error the user's last action ended with, which the supervision
    // does not clear on its own.
    std::optional<std::string> actionError;
    std::optional<std::int64_t> pendingKillSwitchAccount;
    std::optional<HostState> lastPublishedSnapshot;
    struct AppViewCache {
        std::vector<std::string> paths;
        std::chrono::nanoseconds refreshedAt{};
        std::vector<HostState::AppView> views;
    };
    std::optional<AppViewCache> cachedAppViews;
    std::optional<platform::ProcessActivity::Token> maintenanceActivity;
    bool handlingSystemQuit = false;

private:
    asio::awaitable<void> finishSystemQuit();
    asio::awaitable<void> startUp();
    asio::awaitable<void> dismissRoutingNotice(bool restart);
    // Validates, saves and adopts a working copy of the preferences, then
    // hands the policy to a connected tunnel of this device.
    asio::awaitable<void> commitRouting(AppPreferences copy, bool dropAppViews);
    asio::awaitable<void> siteOpen(HostAction action);

    platform::UserDefaults defaults_;
    std::shared_ptr<platform::ProcessActivity> activity_;
    std::shared_ptr<platform::Clock> wallClock_;
    std::shared_ptr<platform::Clock> monotonicClock_;
    std::vector<std::function<void(bool)>> quitReplies_;
    // Weakly held by every closure the coordinator hands out.
    std::shared_ptr<AppCoordinator*> self_;
};

}  // namespace Morvik
