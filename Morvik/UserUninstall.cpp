/*
 * Removes the app's traces from a user's account, either directly or as the last stage of a
 * cleanup run from the Trash. The Trash path first makes sure it may act, then takes down the
 * tunnel, guard, filter and daemon, and ends in the same account release. Steps that could block
 * go to the runtime's pool or the keychain worker as jobs holding their own copies, while the
 * coroutine itself keeps the order. A step wrapped in an empty catch is best effort; an exception
 * from an unwrapped one ends the whole run there.
 */
#include "Morvik/UserUninstall.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <glib.h>

#include <cstdlib>
#include <optional>
#include <system_error>

#include "Brisko/Brand.h"
#include "Brisko/SetupIdentity.h"
#include "Brisko/TrashedApplication.h"
#include "Morvik/AuthSession.h"
#include "Morvik/BrowserRecovery.h"
#include "Morvik/ControlAPI.h"
#include "Morvik/NativeError.h"
#include "Morvik/ServiceTransport.h"
#include "Morvik/SessionProtection.h"
#include "platform/AtomicFile.h"
#include "platform/LoginItem.h"
#include "platform/ServiceRegistry.h"
#include "platform/UserAccount.h"
#include "platform/UserDefaults.h"

namespace Morvik {

const std::vector<std::string>& uninstallLibraryPaths() {
    // Built once on first use, so the returned reference stays valid for the rest of the process.
    // The order matters, because removal stops at the first folder that fails.
    static const std::vector<std::string> paths = [] {
        const std::string id(Brisko::Brand::bundleId);
        return std::vector<std::string>{"Caches/" + id, "WebKit/" + id, "Saved Application State/" + id + ".savedState",
                                        "Logs/" + id, "Application Support/" + id};
    }();
    return paths;
}

UninstallSettings UninstallSettings::product() {
    return UninstallSettings{
        platform::homeFolder().value_or(std::string()), Brisko::Brand::accountOrigin(), ControlAPI::serviceURL(),
        [] { return std::shared_ptr<const api::ClientTransport>(makeServiceTransport()); }, CredentialVault()};
}

asio::awaitable<void> releaseAccountForUninstall(Runtime& runtime, KeychainWorker& keychain,
                                                 UninstallSettings settings) {
    // 1. The login item goes first: if it stays, nothing else may go.
    auto loginItem = [] {
        // Other statuses leave nothing to unregister, which lets a repeated run pass this step. An
        // exception here leaves through the co_await below, before the session is even created.
        auto status = platform::LoginItem::status();
        if (status == platform::LoginItem::Status::enabled || status == platform::LoginItem::Status::requiresApproval)
            platform::LoginItem::unregister();
    };
    co_await runtime.blocking(std::move(loginItem));

    // 2. to 6. The account, with a session of its own.
    AuthSession session(runtime, keychain,
                        AuthSession::Options{settings.accountOrigin, settings.transport(), settings.vault});
    std::optional<Credential> credential;
    // A failed read counts as no credential: the revocation is skipped, and the run still goes on
    // to signOut and the local removal.
    try {
        credential = co_await session.storedCredential();
    } catch (...) {}
    if (credential) {
        std::optional<DeviceIdentity> identity;
        // The account name is worked out here, and the job takes copies of it and the vault, so it
        // refers to no local of this coroutine.
        auto readIdentity = [vault = settings.vault, account = CredentialVault::deviceAccount(credential->userID)] {
            return vault.load<DeviceIdentity>(account);
        };
        try {
            identity = co_await keychain.run(std::move(readIdentity));
        } catch (...) {}
        if (identity) {
            // The revocation works through this same session, so it has to come before signOut.
            ControlAPI api(runtime, credential->userID, session, settings.serviceOrigin, settings.transport());
            try {
                (void)co_await api.revoke(identity->id);
            } catch (...) {}
        }
    }
    try {
        co_await session.signOut();
    } catch (...) {}

    // 7. The keychain; its failure keeps the defaults and folders.
    auto clearVault = [vault = settings.vault] { vault.deleteAll(); };
    // Not caught, unlike the service calls above: an exception here must stop the run before any
    // file is deleted.
    co_await keychain.run(std::move(clearVault));

    // 8. and 9. The defaults domain and the folders, in order.
    auto removeFiles = [home = settings.home] {
        const auto defaults = platform::UserDefaults(home, std::string(Brisko::Brand::bundleId)).file();
        std::error_code error;
        // Removing a file that does not exist sets no error, so a run repeated after a partial one
        // gets past this line.
        std::filesystem::remove(defaults, error);
        if (error) throw std::filesystem::filesystem_error("cannot remove the defaults", defaults, error);
        for (const auto& relative : uninstallLibraryPaths()) {
            const auto path = home / "Library" / relative;
            // symlink_status does not follow links, so a dangling link still counts as present,
            // and remove_all then deletes the link itself and not its target. A missing folder is
            // skipped.
            if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) continue;
            std::filesystem::remove_all(path, error);
            if (error) throw std::filesystem::filesystem_error("cannot remove a folder", path, error);
        }
    };
    co_await runtime.blocking(std::move(removeFiles));
}

// ---- the cleanup after the Trash

TrashCleanupSettings TrashCleanupSettings::product(std::filesystem::path bundle) {
    TrashCleanupSettings settings;
    settings.bundle = std::move(bundle);
    settings.account = UninstallSettings::product();
    settings.network.socketPath = Brisko::Brand::helperSocket().string();
    settings.network.serverUID = 0;
    settings.network.connectTimeout = std::chrono::seconds(45);
    settings.network.unavailableThreshold = 3;
    settings.otherInstances = [] { return otherAppInstances(Brisko::Brand::bundleId); };
    return settings;
}

std::vector<platform::RunningApplication> otherAppInstances(std::string_view bundleId) {
    std::vector<platform::RunningApplication> found;
    for (auto& application : platform::runningApplications(::getuid())) {
        if (application.pid == ::getpid()) continue;
        const auto& executable = application.executable;
        // Three steps up from the executable: for /Apps/X.app/Contents/MacOS/Wrenfield, macos ends
        // in MacOS, contents in Contents, and bundle is /Apps/X.app, whose extension is ".app".
        const auto macos = executable.parent_path();
        const auto contents = macos.parent_path();
        const auto bundle = contents.parent_path();
        if (executable.filename() != "Wrenfield" || macos.filename() != "MacOS" || contents.filename() != "Contents" ||
            bundle.extension() != ".app") {
            continue;
        }
        std::string plist;
        // A process whose Info.plist cannot be read is left out of the list; it does not fail the
        // search.
        try {
            plist = platform::readFile(contents / "Info.plist", 1024 * 1024);
        } catch (...) {
            continue;
        }
        if (Brisko::TrashedApplication::propertyListString(plist, "CFBundleIdentifier") == bundleId)
            found.push_back(std::move(application));
    }
    return found;
}

asio::awaitable<void> cleanupAfterTrash(Runtime& runtime, KeychainWorker& keychain, TrashCleanupSettings settings) {
    // 1. Only a bundle that really lies in the Trash is cleaned up after.
    const auto home = settings.account.home;
    auto confirm = [bundle = settings.bundle, home] {
        return Brisko::TrashedApplication::confirmed(bundle, Brisko::TrashedApplication::installed(), home);
    };
    if (!co_await runtime.blocking(std::move(confirm))) throw NativeException(NativeError::installationRequired);

    // 2. The other instances quit first, or nothing is touched.
    auto list = [list = settings.otherInstances] {
        // An unset otherInstances function means there are no other instances to wait for.
        return list ? list() : std::vector<platform::RunningApplication>{};
    };
    const auto others = co_await runtime.blocking(std::move(list));
    for (const auto& other : others)
        if (!platform::requestQuit(other) && !platform::hasTerminated(other)) throw NativeException(NativeError::busy);
    // The check comes before the pause, so with 40 pauses of 250 ms there are up to 41 checks over
    // about 10 s, and busy is raised when the 41st still finds one running. With quitPauses at 0
    // there is a single check and no sleep.
    for (int pause = 0;; ++pause) {
        bool running = false;
        for (const auto& other : others) running = running || !platform::hasTerminated(other);
        if (!running) break;
        if (pause == settings.quitPauses) throw NativeException(NativeError::busy);
        auto pausing = runtime.sleep(settings.quitPause);
        co_await std::move(pausing);
    }

    // 3. The tunnel comes down when the helper answers.
    {
        NetworkController network(runtime, settings.network);
        try {
            auto refreshing = network.refresh();
            co_await std::move(refreshing);
            if (network.status() != NetworkController::Status::invalid) {
                auto stopping = network.disconnect();
                co_await std::move(stopping);
            }
        } catch (...) {}
    }

    // 4. to 6. The guard and the content filter.
    const bool extension = SessionProtection::extensionBundled(settings.bundle);
    BrowserRecovery recovery(runtime, extension);
    auto retiring = recovery.retire();
    auto session = co_await std::move(retiring);
    if (session) {
        // The job shares ownership of the session and swallows a stopTunnel failure itself, so a
        // tunnel that will not stop does not hold up the steps below.
        auto stop = [session] {
            try {
                session->stopTunnel();
            } catch (...) {}
        };
        co_await runtime.blocking(std::move(stop));
    }
    SessionProtection protection(runtime, settings.bundle);
    try {
        auto filterOff = protection.setFilterEnabled(false);
        co_await std::move(filterOff);
    } catch (...) {}
    // Has its own try, so the configuration is removed even when turning the filter off failed.
    try {
        auto removing = recovery.remove();
        co_await std::move(removing);
    } catch (...) {}

    // 7. The setup daemon, if a failed set-up left it registered.
    auto daemon = [] {
        const std::string plist(Brisko::SetupIdentity::plist);
        const auto status = platform::ServiceRegistry::status(plist);
        if (status == platform::ServiceRegistry::Status::enabled ||
            status == platform::ServiceRegistry::Status::requiresApproval)
            platform::ServiceRegistry::unregisterDaemon(plist);
    };
    try {
        co_await runtime.blocking(std::move(daemon));
    } catch (...) {}

    // 8. The account and the user's data.
    auto releasing = releaseAccountForUninstall(runtime, keychain, std::move(settings.account));
    co_await std::move(releasing);
}

std::int32_t cleanupAfterTrashOnMainThread() {
    // On Linux the thread id equals the process id only on the process's first thread.
    if (::syscall(SYS_gettid) != ::getpid()) return 1;
    const auto uid = ::getuid();
    if (uid < 501 || uid > 65535) return 1;
    GMainContext* context = g_main_context_default();
    if (!g_main_context_acquire(context)) return 1;
    std::filesystem::path bundle;
    if (auto executable = platform::executablePath()) {
        // Starts at the executable's folder and climbs: from /Apps/X.app/Contents/MacOS it tries
        // MacOS, Contents, then stops at X.app. The root has no relative path, which ends the loop
        // with bundle still empty if no folder matched.
        for (auto folder = std::filesystem::path(*executable).parent_path(); folder.has_relative_path();
             folder = folder.parent_path()) {
            if (folder.extension() == ".app") {
                bundle = folder;
                break;
            }
        }
    }
    // Starts as failure and becomes 0 only after the cleanup has returned normally.
    std::int32_t code = 1;
    {
        Runtime runtime(platform::MainQueue::main());
        KeychainWorker keychain;
        GMainLoop* loop = g_main_loop_new(context, FALSE);
        // Captures by reference are valid because this frame stays in g_main_loop_run until the
        // body quits the loop. Catching everything matters, since an exception that skipped the
        // quit would leave the loop running forever.
        Task::Body body = [&]() -> asio::awaitable<void> {
            try {
                auto cleaning = cleanupAfterTrash(runtime, keychain, TrashCleanupSettings::product(bundle));
                co_await std::move(cleaning);
                code = 0;
            } catch (...) {
                code = 1;
            }
            g_main_loop_quit(loop);
        };
        // The body must not run before g_main_loop_run starts, because that call marks the loop as
        // running and an earlier quit would be lost.
        auto task = runtime.spawn(std::move(body), std::make_shared<TaskContext>());
        g_main_loop_run(loop);
        g_main_loop_unref(loop);
    }
    g_main_context_release(context);
    return code;
}

}  // namespace Morvik
