#pragma once
// What the system leaves in the user's account, removed at uninstall: the
// device registration and the session at the services, the login item, the
// vault's keychain items, the defaults domain and the five folders under
// ~/Library (uninstallLibraryPaths, removed in that order).
//
// releaseAccountForUninstall() makes its own session, service client and
// vault rather than using the coordinator's:
// - a login item that cannot be removed fails it before any request, and
//   nothing else is touched;
// - the device revocation and the sign-out are attempted only with a stored
//   credential (and device identity), and their failures are ignored;
// - a keychain that cannot be cleared fails it with keychainUnavailable and
//   keeps the defaults and folders; the first folder that cannot be removed
//   fails it with the file-system error and keeps the later ones.
// A run that fails part-way is repeated whole next time; done steps then
// find nothing to do.
//
// cleanupAfterTrash() is what the app runs when the helper's removal job
// starts it from the Trash: it confirms that the running bundle lies in the
// desktop's Trash (Brisko/TrashedApplication.h; installationRequired
// otherwise, nothing touched), asks the
// user's other instances of the app to quit (busy when one refuses or still
// runs after 40 pauses of 0.25 s; the helper, the guard and the account
// then stay as they were), disconnects the helper's tunnel, retires and
// removes the guard, turns the content filter off, unregisters the setup
// daemon (all of those failures ignored), and then releases the account.
// Other instances are this user's processes that run the Wrenfield of an
// ".app" bundle whose Info.plist names this bundle identifier.
//
// Thread safety: a main-thread coroutine; the Runtime and KeychainWorker
// must outlive it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "Morvik/CredentialVault.h"
#include "Morvik/KeychainWorker.h"
#include "Morvik/NetworkController.h"
#include "Morvik/Runtime.h"
#include "api/runtime/Client.h"
#include "platform/RunningApplications.h"

namespace Morvik {

// Relative to ~/Library, in removal order.
const std::vector<std::string>& uninstallLibraryPaths();

struct UninstallSettings {
    std::filesystem::path home;
    std::string accountOrigin;
    std::string serviceOrigin;
    // A fresh transport for each service client (12 s, 20 s, no cookies).
    std::function<std::shared_ptr<const api::ClientTransport>()> transport;
    CredentialVault vault;

    // The product's: the user's home, Brand's origins, the service transport,
    // the vault with no keychain path.
    static UninstallSettings product();
};

asio::awaitable<void> releaseAccountForUninstall(Runtime& runtime, KeychainWorker& keychain,
                                                 UninstallSettings settings);

struct TrashCleanupSettings {
    // The running app's bundle.
    std::filesystem::path bundle;
    UninstallSettings account;
    // The helper: its socket under the system root, uid 0, 45 s, 3.
    NetworkController::Settings network;
    // This user's other instances of the app (the own process left out).
    std::function<std::vector<platform::RunningApplication>()> otherInstances;
    std::chrono::nanoseconds quitPause = std::chrono::milliseconds(250);
    int quitPauses = 40;

    static TrashCleanupSettings product(std::filesystem::path bundle);
};

// This user's processes, other than this one, that run an app bundle's
// Wrenfield whose Info.plist names `bundleId`.
std::vector<platform::RunningApplication> otherAppInstances(std::string_view bundleId);

asio::awaitable<void> cleanupAfterTrash(Runtime& runtime, KeychainWorker& keychain, TrashCleanupSettings settings);

// The exported C entry's body: 1 at once off the process's main thread, when
// another thread owns the default main context, or for a real user id
// outside 501 to 65,535; otherwise it runs the default main context until
// the cleanup of the running bundle (the nearest ".app" above the
// executable) has ended, and answers 0 on success, 1 on any failure.
std::int32_t cleanupAfterTrashOnMainThread();

}  // namespace Morvik
