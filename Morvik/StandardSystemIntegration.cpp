// The system integration the product runs with: the helper's set-up and
// removal (SystemSetup), the content filter (SessionProtection), the
// browser-recovery guard (BrowserRecovery), the computer's restart
// (SystemRestart), the account's release and the update road (the
// coordinator's own, AppUpdates.cpp), all for the running bundle, on the
// coordinator's runtime.
#include <memory>
#include <utility>

#include "Morvik/AppCoordinator.h"
#include "Morvik/BrowserRecovery.h"
#include "Morvik/CoordinatorServices.h"
#include "Morvik/KeychainWorker.h"
#include "Morvik/NativeError.h"
#include "Morvik/SessionProtection.h"
#include "Morvik/SystemRestart.h"
#include "Morvik/SystemSetup.h"
#include "Morvik/UserUninstall.h"

namespace Morvik {
namespace {

// Holds one object for each area and forwards every call to it, to a static function or back to
// the coordinator. The status reads answer from setup_'s cache and start no refresh;
// refreshStatus() starts one, and its result reaches the cache only after the pool has answered.
class StandardSystemIntegration final : public SystemIntegration {
public:
    // `bundle` is copied into bundle_, not moved, because setup_ and protection_ still read the
    // parameter afterwards. Building setup_ already starts a status refresh, so the runtime must
    // be usable by then.
    StandardSystemIntegration(Runtime& runtime, std::filesystem::path bundle)
        : runtime_(runtime),
          bundle_(bundle),
          setup_(runtime, dependencies(bundle)),
          protection_(runtime, bundle),
          recovery_(runtime, protection_.extensionPresent()) {}

    void refreshStatus(bool force) override { setup_.refreshStatus(force); }
    ExtensionState extensionState() const override { return setup_.extensionState(); }
    // Until a first refresh has been applied the cache holds notFound, so this and the two login
    // item reads below answer false.
    bool daemonEnabled() const override { return setup_.cachedDaemonStatus() == SystemSetup::DaemonStatus::enabled; }
    bool loginItemEnabled() const override { return setup_.cachedMainAppStatus() == SystemSetup::LoginStatus::enabled; }
    bool loginItemAwaitingApproval() const override {
        return setup_.cachedMainAppStatus() == SystemSetup::LoginStatus::requiresApproval;
    }
    bool isHelperInstalled() const override { return SystemSetup::isHelperInstalled(); }
    bool extensionBundled() const override { return protection_.extensionPresent(); }
    bool approvalPending() const override { return false; }

    asio::awaitable<void> setFilterEnabled(bool enabled) override {
        auto setting = protection_.setFilterEnabled(enabled);
        co_await std::move(setting);
    }

    // The same guard and filter the connect flow's guards use.
    asio::awaitable<void> activateExtension() override {
        auto activating = protection_.activateExtension();
        co_await std::move(activating);
    }
    asio::awaitable<bool> isFilterEnabled() override {
        auto reading = protection_.isFilterEnabled();
        co_return co_await std::move(reading);
    }

    asio::awaitable<void> requestRestart(bool russian) override {
        // askOnScreen() only builds the callback; a question can appear once the request runs on
        // the pool. A normal return does not tell whether the user agreed.
        auto restarting = SystemRestart::sendRestartEvent(runtime_, SystemRestart::askOnScreen(russian));
        co_await std::move(restarting);
    }

    // A move across file systems copies the whole bundle: not on the main
    // thread.
    asio::awaitable<void> moveToTrash(std::filesystem::path bundle, std::filesystem::path home) override {
        // The job takes both paths over, so the pool thread reads nothing that belongs to this
        // object.
        auto job = [bundle = std::move(bundle), home = std::move(home)] { trashBundle(bundle, home); };
        auto moving = runtime_.blocking(std::move(job));
        co_await std::move(moving);
    }

    asio::awaitable<void> installHelper() override {
        auto installing = setup_.install();
        co_await std::move(installing);
    }
    asio::awaitable<void> uninstallHelper() override {
        auto removing = setup_.uninstall();
        co_await std::move(removing);
    }
    asio::awaitable<bool> helperUpdateRequired() override {
        auto comparing = SystemSetup::helperUpdateRequired(runtime_, bundle_);
        co_return co_await std::move(comparing);
    }
    asio::awaitable<void> removeGuard() override {
        auto removing = recovery_.remove();
        co_await std::move(removing);
    }
    asio::awaitable<void> checkForUpdate(AppCoordinator& coordinator) override {
        // The coordinator's checkForUpdate() calls this method and counts its failures, so the
        // feed is read directly here: going back through checkForUpdate() would recurse without
        // end.
        auto reading = coordinator.readUpdateFeed();
        co_await std::move(reading);
    }
    asio::awaitable<void> stageUpdate(AppCoordinator& coordinator) override {
        // The coordinator's stageUpdate() runs the check first and comes here only when
        // updateRelease is set.
        auto staging = coordinator.stageCheckedRelease();
        co_await std::move(staging);
    }
    asio::awaitable<bool> autoApplyUpdateAtStartup(AppCoordinator& coordinator, std::string version) override {
        auto deciding = coordinator.autoApplyUpdateAtStartup(Brisko::UpdateProgress::Phase::ready, std::move(version));
        co_return co_await std::move(deciding);
    }
    asio::awaitable<void> releaseAccount() override {
        // During an uninstall the coordinator awaits this after the helper's removal and before
        // the bundle goes to the Trash.
        auto releasing = releaseAccountForUninstall(runtime_, keychain_, UninstallSettings::product());
        co_await std::move(releasing);
    }

private:
    // Sets the bundle alone; SystemSetup's constructor fills the callbacks left empty with the
    // system's own. It is static because it runs in the initializer list, before setup_ exists.
    static SystemSetup::Dependencies dependencies(const std::filesystem::path& bundle) {
        SystemSetup::Dependencies d;
        d.bundle = bundle;
        return d;
    }

    Runtime& runtime_;
    std::filesystem::path bundle_;
    SystemSetup setup_;
    // Must stay declared before recovery_: members are built in declaration order, and recovery_'s
    // initializer calls protection_.
    SessionProtection protection_;
    BrowserRecovery recovery_;
    KeychainWorker keychain_;
};

}  // namespace

// The returned object keeps a plain reference to `runtime`, so the runtime must outlive the last
// shared_ptr.
std::shared_ptr<SystemIntegration> standardSystemIntegration(Runtime& runtime, std::filesystem::path bundle) {
    return std::make_shared<StandardSystemIntegration>(runtime, std::move(bundle));
}

}  // namespace Morvik
