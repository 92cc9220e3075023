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
// Thread safety: a main-thread coroutine; the Runtime and KeychainWorker
// must outlive it.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "Morvik/CredentialVault.h"
#include "Morvik/KeychainWorker.h"
#include "Morvik/Runtime.h"
#include "api/runtime/Client.h"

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

}  // namespace Morvik
