#include "Morvik/CoordinatorServices.h"

#include <unistd.h>

#include <filesystem>
#include <string>

#include "Brisko/Brand.h"
#include "Morvik/AppConnection.h"
#include "Morvik/AppCoordinator.h"
#include "Morvik/NativeError.h"
#include "platform/SystemRoot.h"
#include "platform/UserAccount.h"

namespace Morvik {

std::string_view toString(SystemIntegration::ExtensionState state) {
    switch (state) {
        case SystemIntegration::ExtensionState::unknown:
            return "unknown";
        case SystemIntegration::ExtensionState::activating:
            return "activating";
        case SystemIntegration::ExtensionState::approvalRequired:
            return "approvalRequired";
        case SystemIntegration::ExtensionState::ready:
            return "ready";
        case SystemIntegration::ExtensionState::failed:
            return "failed";
    }
    return "unknown";
}

namespace {

class StandardSystemIntegration final : public SystemIntegration {
public:
    void refreshStatus(bool) override {}
    ExtensionState extensionState() const override { return ExtensionState::unknown; }
    bool daemonEnabled() const override { return false; }
    bool loginItemEnabled() const override { return false; }
    bool loginItemAwaitingApproval() const override { return false; }

    bool isHelperInstalled() const override {
        std::error_code error;
        const auto helper = Brisko::Brand::helperInstall() / "Sentrel";
        const auto daemon = Brisko::Brand::daemonPath();
        return ::access(helper.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(helper, error) &&
               std::filesystem::exists(daemon, error);
    }

    bool extensionBundled() const override {
        static const bool bundled = [] {
            auto executable = platform::executablePath();
            if (!executable) return false;
            for (auto folder = std::filesystem::path(*executable).parent_path(); folder.has_relative_path();
                 folder = folder.parent_path()) {
                if (folder.extension() == ".app") {
                    std::error_code error;
                    const auto extension = folder / "Contents/Library/SystemExtensions" /
                                           (std::string(Brisko::Brand::bundleId) + ".guard.systemextension");
                    return std::filesystem::is_directory(extension, error);
                }
            }
            return false;
        }();
        return bundled;
    }

    bool approvalPending() const override { return false; }

    asio::awaitable<void> setFilterEnabled(bool enabled) override {
        if (enabled && !extensionBundled()) throw NativeException(NativeError::approvalRequired);
        co_return;
    }

    asio::awaitable<void> requestRestart() override {
        // The library never restarts the computer on this platform.
        throw NativeException(NativeError::serviceUnavailable);
        co_return;
    }
};

class StandardAppRestart final : public AppRestartService {
public:
    asio::awaitable<std::optional<std::string>> pick(bool) override { co_return std::nullopt; }
    asio::awaitable<std::string> prepare(std::vector<std::string>) override { co_return std::string("manual"); }
    void cancel() override {}
    asio::awaitable<std::optional<std::string>> reopen() override { co_return std::string("missingSelection"); }
};

}  // namespace

std::shared_ptr<AppRestartService> standardAppRestart() { return std::make_shared<StandardAppRestart>(); }

std::shared_ptr<AccountConnection> standardAccountConnection() { return std::make_shared<AppConnection>(); }

asio::awaitable<SignInCode> AccountConnection::browserSignIn(AppCoordinator&, bool) {
    throw NativeException(NativeError::serviceUnavailable);
    co_return SignInCode{};
}

asio::awaitable<DeviceIdentity> AccountConnection::deviceIdentity(AppCoordinator&, std::int64_t) {
    throw NativeException(NativeError::serviceUnavailable);
    co_return DeviceIdentity{};
}

std::shared_ptr<AuthSession> AccountConnection::authSession(AppCoordinator& coordinator) { return coordinator.session; }

void AccountConnection::receiveURL(AppCoordinator&, const std::string&) {}

std::shared_ptr<SystemIntegration> standardSystemIntegration() { return std::make_shared<StandardSystemIntegration>(); }

}  // namespace Morvik
