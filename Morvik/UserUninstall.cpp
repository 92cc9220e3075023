#include "Morvik/UserUninstall.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <system_error>

#include "Brisko/Brand.h"
#include "Morvik/AuthSession.h"
#include "Morvik/ControlAPI.h"
#include "Morvik/ServiceTransport.h"
#include "platform/LoginItem.h"
#include "platform/UserAccount.h"
#include "platform/UserDefaults.h"

namespace Morvik {

const std::vector<std::string>& uninstallLibraryPaths() {
    static const std::vector<std::string> paths = [] {
        const std::string id(Brisko::Brand::bundleId);
        return std::vector<std::string>{"Caches/" + id, "WebKit/" + id, "Saved Application State/" + id + ".savedState",
                                        "Logs/" + id, "Application Support/" + id};
    }();
    return paths;
}

UninstallSettings UninstallSettings::product() {
    std::filesystem::path home;
    if (const char* value = std::getenv("HOME"); value && *value == '/') {
        home = value;
    } else if (auto looked = platform::lookupHome(::getuid()).home) {
        home = *looked;
    }
    return UninstallSettings{home, Brisko::Brand::accountOrigin(), ControlAPI::serviceURL(),
                             [] { return std::shared_ptr<const api::ClientTransport>(makeServiceTransport()); },
                             CredentialVault()};
}

asio::awaitable<void> releaseAccountForUninstall(Runtime& runtime, KeychainWorker& keychain,
                                                 UninstallSettings settings) {
    // 1. The login item goes first: if it stays, nothing else may go.
    auto loginItem = [] {
        auto status = platform::LoginItem::status();
        if (status == platform::LoginItem::Status::enabled || status == platform::LoginItem::Status::requiresApproval)
            platform::LoginItem::unregister();
    };
    co_await runtime.blocking(std::move(loginItem));

    // 2. to 6. The account, with a session of its own.
    AuthSession session(runtime, keychain,
                        AuthSession::Options{settings.accountOrigin, settings.transport(), settings.vault});
    std::optional<Credential> credential;
    try {
        credential = co_await session.storedCredential();
    } catch (...) {}
    if (credential) {
        std::optional<DeviceIdentity> identity;
        auto readIdentity = [vault = settings.vault, account = CredentialVault::deviceAccount(credential->userID)] {
            return vault.load<DeviceIdentity>(account);
        };
        try {
            identity = co_await keychain.run(std::move(readIdentity));
        } catch (...) {}
        if (identity) {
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
    co_await keychain.run(std::move(clearVault));

    // 8. and 9. The defaults domain and the folders, in order.
    auto removeFiles = [home = settings.home] {
        const auto defaults = platform::UserDefaults(home, std::string(Brisko::Brand::bundleId)).file();
        std::error_code error;
        std::filesystem::remove(defaults, error);
        if (error) throw std::filesystem::filesystem_error("cannot remove the defaults", defaults, error);
        for (const auto& relative : uninstallLibraryPaths()) {
            const auto path = home / "Library" / relative;
            if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) continue;
            std::filesystem::remove_all(path, error);
            if (error) throw std::filesystem::filesystem_error("cannot remove a folder", path, error);
        }
    };
    co_await runtime.blocking(std::move(removeFiles));
}

}  // namespace Morvik
