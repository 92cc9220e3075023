#pragma once
// What the coordinator uses of its two neighbours, given to it at
// construction: the account, connection and helper-control side
// (`AccountConnection`) and the system integration and update side
// (`SystemIntegration`). The coordinator never builds them itself, so each
// neighbour can be replaced by a recording one in tests, and `shared` wires
// the real ones.
//
// Thread safety: main thread only, like the coordinator; the coroutines run
// on the coordinator's main queue and may suspend.
// Failures: the coroutines raise NativeException, ControlException,
// Cancelled or a neighbour's own coded error; the synchronous members never
// fail.
//
// The standard implementations (`standardAccountConnection`,
// `standardSystemIntegration`) do what this platform can:
// - the account side is AppConnection (Morvik/AppConnection.h) with the
//   real guards, the desktop's browser and the process's GTK windows;
// - the set-up, the removal, the login item and the statuses are
//   SystemSetup's (the setup service, the service registry, the
//   administrator script); the content filter is SessionProtection's and
//   the guard BrowserRecovery's, for the running bundle (without the guard
//   extension in it, the filter off succeeds and on raises approvalRequired);
// - the helper counts as installed when its executable and its launch
//   daemon property list lie under the system root;
// - a computer restart is never requested by the library: it raises
//   serviceUnavailable;
// - the update road is the coordinator's own (Morvik/AppUpdates.h): the
//   signed feed, staging and installation through the helper.
// `standardAppRestart` is the shared coordinator's AppRestart with the GTK
// picker (Morvik/CoordinatorAppRestart.h).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "Morvik/DeviceIdentity.h"
#include "api/Dornick/AccountSchemas.h"

namespace Morvik {

class AppCoordinator;
class AuthSession;
class Runtime;

// What the browser hands back to a sign-in: the authorization code and the
// PKCE verifier of the attempt it answered.
struct SignInCode {
    std::string code;
    std::string verifier;
};

class AccountConnection {
public:
    virtual ~AccountConnection() = default;

    // One connection attempt. Calls `accepted` once, after the session, the
    // account's access and the set-up are verified and before the tunnel
    // work starts; then records the wish to stay connected. On success the
    // phase is connected, the error cleared and the back-off reset to 2.
    virtual asio::awaitable<void> connectTunnel(AppCoordinator& coordinator, std::function<void()> accepted) = 0;
    // The disconnect with its analytics start, acceptance and outcome.
    virtual asio::awaitable<void> disconnectTracked(AppCoordinator& coordinator) = 0;
    // Rebuilds the device list of the state from the service's list, and
    // disconnects when this device must not stay connected.
    virtual asio::awaitable<void> applyDevices(AppCoordinator& coordinator,
                                               std::vector<Dornick::Components::Schemas::Device> devices) = 0;
    virtual asio::awaitable<void> enableKillSwitch(AppCoordinator& coordinator) = 0;
    // Forgets the stored session (a missing one is no error).
    virtual asio::awaitable<void> clearSession() = 0;
    // Opens the pending browser sign-in again; nothing when there is none.
    virtual asio::awaitable<void> reopenSignIn() = 0;

    // The browser part of a sign-in: the anchor window (the key window,
    // else the first visible one; busy with neither), the phase signingIn,
    // then the wait for the callback. The defaults raise serviceUnavailable.
    virtual asio::awaitable<SignInCode> browserSignIn(AppCoordinator& coordinator, bool selectAccount);
    // The user's device identity from the vault, made and stored on first use.
    virtual asio::awaitable<DeviceIdentity> deviceIdentity(AppCoordinator& coordinator, std::int64_t userID);
    // The coordinator's auth session; the default is the coordinator's own.
    virtual std::shared_ptr<AuthSession> authSession(AppCoordinator& coordinator);
    // A URL delivered to the app (its own scheme); the default ignores it.
    virtual void receiveURL(AppCoordinator& coordinator, const std::string& url);
    // What runs after a URL callback brought the app to the front.
    void setOpenHandler(std::function<void()> handler) { openHandler_ = std::move(handler); }
    // Revokes the session's tokens at the account service (a failed request
    // is ignored) and deletes the stored session; raises keychainUnavailable
    // when it cannot be deleted. By default authSession's sign-out, and
    // nothing without a session.
    virtual asio::awaitable<void> signOutSession(AppCoordinator& coordinator);
    // Deletes one key-chain item of the coordinator's vault service; a
    // missing item is no error, any other failure keychainUnavailable. By
    // default on the coordinator's keychain worker.
    virtual asio::awaitable<void> deleteCredential(AppCoordinator& coordinator, std::string account);

protected:
    std::function<void()> openHandler_;
};

class SystemIntegration {
public:
    enum class ExtensionState { unknown, activating, approvalRequired, ready, failed };

    virtual ~SystemIntegration() = default;

    // Starts a refresh of the cached service-management statuses, at most
    // once per 30 s unless forced; returns at once.
    virtual void refreshStatus(bool force) = 0;
    virtual ExtensionState extensionState() const = 0;
    // The cached statuses: the setup service's launch daemon enabled, the
    // login item enabled or waiting for the user's approval.
    virtual bool daemonEnabled() const = 0;
    virtual bool loginItemEnabled() const = 0;
    virtual bool loginItemAwaitingApproval() const = 0;
    virtual bool isHelperInstalled() const = 0;
    // The guard extension ships inside the running app bundle.
    virtual bool extensionBundled() const = 0;
    virtual bool approvalPending() const = 0;
    virtual asio::awaitable<void> setFilterEnabled(bool enabled) = 0;
    // The computer's restart, asked in the user's language where the app
    // asks (SystemRestart).
    virtual asio::awaitable<void> requestRestart(bool russian) = 0;

    // Set-up and removal. The defaults do what a neighbour without them
    // can: the helper work raises serviceUnavailable, the helper counts as
    // current, there is no guard to remove.
    // Installs the helper through the setup service and waits for it.
    virtual asio::awaitable<void> installHelper();
    // Removes the helper (setup service or administrator script; a
    // dismissed prompt is Cancelled).
    virtual asio::awaitable<void> uninstallHelper();
    // Whether the installed helper differs from the bundle's copy.
    virtual asio::awaitable<bool> helperUpdateRequired();
    // Removes the browser-recovery guard's configuration.
    virtual asio::awaitable<void> removeGuard();
    // The login item, the device and the session, the keychain items, the
    // defaults and the five folders.
    virtual asio::awaitable<void> releaseAccount();
    // What can be known about the move to the Trash before the uninstall
    // undoes anything: the Trash made and a folder, the bundle a folder that
    // may be taken out of its own (checkTrashMove). Raises
    // std::filesystem::filesystem_error.
    virtual asio::awaitable<void> prepareTrashMove(std::filesystem::path bundle, std::filesystem::path home);
    // Moves the bundle into the user's Trash as a file manager does
    // (Brisko/TrashedApplication.h), across file systems too (trashBundle):
    // a free name ("VelkoVPN 2.app" when taken) whose ".trashinfo" is made
    // first, exclusively, and removed again when the move fails; raises
    // std::filesystem::filesystem_error or std::system_error.
    virtual asio::awaitable<void> moveToTrash(std::filesystem::path bundle, std::filesystem::path home);
    // Opens a web page in the desktop's browser; false when it could not.
    virtual bool openURL(const std::string& url);

    // The update road: the signed feed's check and the user's update. The
    // defaults raise serviceUnavailable: no feed is read, nothing staged.
    virtual asio::awaitable<void> checkForUpdate(AppCoordinator& coordinator);
    virtual asio::awaitable<void> stageUpdate(AppCoordinator& coordinator);
    // At start-up, with a staged update of `version` ready: whether its
    // installation was started now (the app is about to be replaced). By
    // default never.
    virtual asio::awaitable<bool> autoApplyUpdateAtStartup(AppCoordinator& coordinator, std::string version);
    // Activates the guard extension and awaits the outcome; approvalRequired
    // while it is not in the bundle or waits for the user. By default there
    // is none to activate.
    virtual asio::awaitable<void> activateExtension();
    // The content filter is enabled and its provider is the guard extension.
    // By default false: without a bundled extension no filter is ours.
    virtual asio::awaitable<bool> isFilterEnabled();
    // Registers or unregisters the app's login item, then refreshes the
    // cached status. By default the user's autostart entry for the running
    // executable.
    virtual asio::awaitable<void> setLaunchAtLogin(bool enabled);
};

std::string_view toString(SystemIntegration::ExtensionState state);

// The app chooser and the restart of apps after a routing change, which the
// app-picker entry drives. One per process.
class AppRestartService {
public:
    virtual ~AppRestartService() = default;

    // The chosen application path, or none (also at once while a chooser is
    // open or no window can anchor one).
    virtual asio::awaitable<std::optional<std::string>> pick(bool russian) = 0;
    // "app", "folder", "manual", "running" or "closed".
    virtual asio::awaitable<std::string> prepare(std::vector<std::string> added) = 0;
    // Forgets the selection, the target and the attempt.
    virtual void cancel() = 0;
    // None on success, else "missingSelection", "closeFailed",
    // "reopenFailed" or "routingChanged".
    virtual asio::awaitable<std::optional<std::string>> reopen() = 0;
};

// The default integration's Trash steps, blocking: the check before the
// uninstall and the move itself (platform/TreeMove), which returns where the
// bundle went.
void checkTrashMove(const std::filesystem::path& bundle, const std::filesystem::path& home);
std::filesystem::path trashBundle(const std::filesystem::path& bundle, const std::filesystem::path& home);

std::shared_ptr<AccountConnection> standardAccountConnection();
// The system's own: SystemSetup, SessionProtection and BrowserRecovery for
// `bundle`, on the coordinator's runtime (which must outlive it).
std::shared_ptr<SystemIntegration> standardSystemIntegration(Runtime& runtime, std::filesystem::path bundle);
// Over AppCoordinator::shared(), made on the main thread.
std::shared_ptr<AppRestartService> standardAppRestart();

}  // namespace Morvik
