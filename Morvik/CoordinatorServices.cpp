#include "Morvik/CoordinatorServices.h"

#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "Brisko/Brand.h"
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

class StandardAccountConnection final : public AccountConnection {
public:
    asio::awaitable<void> connectTunnel(AppCoordinator&, std::function<void()>) override {
        // No session is wired into this side, so there is nobody to connect
        // for; nothing reaches the helper.
        throw NativeException(NativeError::signInRequired);
        co_return;
    }

    asio::awaitable<void> disconnectTracked(AppCoordinator& coordinator) override {
        const auto operation =
            coordinator.captureActionStarted(AnalyticsKX::AnalyticsActionId::vpnConnectionDisconnect);
        coordinator.captureActionAccepted(operation);
        std::exception_ptr failure;
        try {
            auto body = disconnectTunnel(coordinator);
            co_await std::move(body);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            coordinator.captureActionFailed(operation, failure);
            std::rethrow_exception(failure);
        }
        const auto status = coordinator.network->status();
        if (status == NetworkController::Status::invalid || status == NetworkController::Status::disconnected) {
            coordinator.analytics->capture(AnalyticsKX::AnalyticsEvent::ActionCompleted{
                operation, AnalyticsKX::AnalyticsOutcome::succeeded, std::nullopt});
        }
    }

    asio::awaitable<void> applyDevices(AppCoordinator&, std::vector<Dornick::Components::Schemas::Device>) override {
        throw NativeException(NativeError::serviceUnavailable);
        co_return;
    }

    asio::awaitable<void> enableKillSwitch(AppCoordinator&) override {
        // The guard extension never ships in a bundle here.
        throw NativeException(NativeError::approvalRequired);
        co_return;
    }

    asio::awaitable<void> clearSession() override { co_return; }

    asio::awaitable<void> reopenSignIn() override {
        throw std::runtime_error("no sign-in is pending");
        co_return;
    }

private:
    // The helper's tunnel comes down only when it is this device's; an
    // unreachable helper has no tunnel to take down.
    static asio::awaitable<void> disconnectTunnel(AppCoordinator& coordinator) {
        auto refresh = coordinator.network->refresh();
        co_await std::move(refresh);
        std::optional<Brisko::ProviderStatus> status;
        if (coordinator.network->status() != NetworkController::Status::invalid) {
            auto current = coordinator.network->currentStatus();
            status = co_await std::move(current);
        }
        if (status && status->deviceID) {
            if (!coordinator.identity || coordinator.identity->id != *status->deviceID) {
                throw NativeException(NativeError::busy);
            }
            auto stop = coordinator.network->disconnect();
            co_await std::move(stop);
        }
        coordinator.state.statisticsAvailable = false;
        coordinator.state.receivedBytes = 0;
        coordinator.state.sentBytes = 0;
    }
};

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

std::shared_ptr<AccountConnection> standardAccountConnection() { return std::make_shared<StandardAccountConnection>(); }

std::shared_ptr<SystemIntegration> standardSystemIntegration() { return std::make_shared<StandardSystemIntegration>(); }

}  // namespace Morvik
