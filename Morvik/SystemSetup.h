#pragma once
// The host's side of the privileged helper's set-up: registers the setup
// service's launch daemon, asks the service to install or remove the helper,
// unregisters the daemon again, waits for a freshly installed helper to
// answer on its control socket, switches the login item, and keeps a cached
// view of the daemon's and the login item's registration statuses.
//
// - install(): busy while a set-up or removal runs (nothing changed); the
//   daemon's registration (installationRequired outside the installed app,
//   setupSignatureInvalid, approvalRequired while the user has not approved
//   it, setupFailed or the registry's error otherwise); the service's
//   outcome (SetupClient.h); then up to `helperWait` (10 s) of status
//   exchanges with the helper, `helperRetry` (0.25 s) apart, else
//   serviceUnavailable. State: ready on success; approvalRequired kept;
//   failed otherwise. A failure after the daemon was registered leaves it
//   registered, so the next uninstall goes through the service.
// - uninstall(): busy, installationRequired, setupSignatureInvalid refused
//   before any work; through the service while its daemon is enabled, else
//   by the administrator script (a dismissed prompt is Cancelled and the
//   state before the uninstall comes back; any other failure: failed).
// - setLaunchAtLogin(): the login item layer's error unchanged.
// - Every operation ends with a forced refresh, except the refusals before
//   any work. A refresh reads the statuses on the pool; without `force` it
//   runs at most once per 30 s and never beside another; the newest refresh
//   alone applies its result.
//
// Thread safety: main thread only; the coroutines run on the runtime's main
// queue. The Runtime must outlive the object.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "Morvik/CoordinatorServices.h"
#include "Morvik/Runtime.h"
#include "Morvik/SetupClient.h"
#include "Morvik/Task.h"
#include "platform/Clock.h"
#include "platform/LoginItem.h"
#include "platform/ServiceRegistry.h"

namespace Morvik {

class SystemSetup {
public:
    using ExtensionState = SystemIntegration::ExtensionState;
    using DaemonStatus = platform::ServiceRegistry::Status;
    using LoginStatus = platform::LoginItem::Status;

    // What the set-up reaches outside itself. Empty members take the
    // system's own (named beside them).
    struct Dependencies {
        // The running app's bundle.
        std::filesystem::path bundle;
        // The setup service's call (its bundle is set from `bundle`).
        SetupClient::Settings service;
        // SetupIdentity: the own team and the installed app's signature.
        std::function<void()> validateSignature;
        // ServiceRegistry with SetupIdentity::plist.
        std::function<DaemonStatus()> daemonStatus;
        std::function<void()> registerDaemon;
        std::function<void()> unregisterDaemon;
        // The login item of the bundle's Wrenfield.
        std::function<LoginStatus()> loginStatus;
        std::function<void(bool enabled)> setLoginItem;
        // One helper status exchange on its socket, server uid 0; raises
        // when it is not accepted.
        std::function<void()> helperStatus;
        // runAdministratorScript on the runtime.
        std::function<asio::awaitable<void>(std::string script)> administratorScript;
        // The clock of the wait for the helper: one that counts through
        // sleep, so a machine that slept mid-wait does not wait 10 s more.
        // Clock::boot() when empty.
        std::shared_ptr<platform::Clock> continuousClock;
        std::chrono::nanoseconds helperWait = std::chrono::seconds(10);
        std::chrono::nanoseconds helperRetry = std::chrono::milliseconds(250);
        // The user the helper belongs to: the real user id when unset.
        std::optional<uid_t> owner;
    };

    SystemSetup(Runtime& runtime, Dependencies dependencies);
    ~SystemSetup();
    SystemSetup(const SystemSetup&) = delete;
    SystemSetup& operator=(const SystemSetup&) = delete;

    asio::awaitable<void> install();
    asio::awaitable<void> uninstall();
    asio::awaitable<void> setLaunchAtLogin(bool enabled);
    asio::awaitable<void> registerSetupDaemon();
    void refreshStatus(bool force);

    ExtensionState extensionState() const { return extensionState_; }
    // Each read starts a throttled refresh first and answers the cache.
    std::string setupState();
    bool daemonEnabled();
    bool launchAtLoginEnabled();
    bool loginApprovalRequired();
    // The cache as it stands, with no refresh.
    DaemonStatus cachedDaemonStatus() const { return cachedDaemonStatus_; }
    LoginStatus cachedMainAppStatus() const { return cachedMainAppStatus_; }
    std::uint64_t refreshGeneration() const { return statusRefreshGeneration_; }
    bool refreshRunning() const { return statusRefreshTask_.has_value(); }

    // The helper's executable (executable) and its launch daemon's property
    // list under the system root.
    static bool isHelperInstalled();
    // True unless Sentrel and vpn-plovek of the bundle's Contents/Resources/
    // Helper are byte for byte the installed ones (hashed on the pool).
    static asio::awaitable<bool> helperUpdateRequired(Runtime& runtime, std::filesystem::path bundle);

    static constexpr std::chrono::seconds refreshThrottle{30};

private:
    Runtime* runtime_;
    Dependencies dependencies_;
    ExtensionState extensionState_ = ExtensionState::unknown;
    DaemonStatus cachedDaemonStatus_ = DaemonStatus::notFound;
    LoginStatus cachedMainAppStatus_ = LoginStatus::notFound;
    std::optional<std::chrono::steady_clock::time_point> lastStatusRefresh_;
    std::optional<Task> statusRefreshTask_;
    std::uint64_t statusRefreshGeneration_ = 0;
    std::shared_ptr<SystemSetup*> self_;
};

}  // namespace Morvik
