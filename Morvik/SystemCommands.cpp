// The coordinator's system commands: the helper's set-up, the uninstall,
// the billing page and the user's update commands.
#include <chrono>
#include <exception>
#include <system_error>

#include "Brisko/Brand.h"
#include "Morvik/AppCoordinator.h"
#include "Morvik/Cancelled.h"
#include "Morvik/ControlFailure.h"
#include "Morvik/NativeError.h"
#include "ambrel/vpn_client.h"

namespace Morvik {
namespace {

std::filesystem::path resolved(const std::filesystem::path& path) {
    std::error_code error;
    auto real = std::filesystem::weakly_canonical(path, error);
    return error ? std::filesystem::path() : real;
}

}  // namespace

bool AppCoordinator::runsInstalledApp() const {
    const auto own = resolved(wiring_.ownBundle);
    return !own.empty() && own == resolved(Brisko::Brand::appPath());
}

bool AppCoordinator::runsFromApplications() const {
    const auto own = resolved(wiring_.ownBundle);
    const auto applications = resolved(Brisko::Brand::appPath().parent_path());
    return !own.empty() && !applications.empty() && own.parent_path() == applications;
}

asio::awaitable<void> AppCoordinator::setupHelper() {
    if (state.access != "active") throw ControlException(ControlFailure::forbidden);
    if (!runsFromApplications()) throw NativeException(NativeError::installationRequired);
    if (state.updateRequired) {
        // The old helper's tunnel comes down before it is replaced.
        auto stopping = disconnectReleasingProtection();
        co_await std::move(stopping);
    } else if (network->status() == NetworkController::Status::connected) {
        throw NativeException(NativeError::busy);
    }
    auto installing = setup->installHelper();
    co_await std::move(installing);
    co_await checkCancellation();
    state.updateRequired = false;
    preferences.setupComplete = true;
    savePreferences();
    auto connecting = connect();
    co_await std::move(connecting);
}

asio::awaitable<void> AppCoordinator::uninstallApp() {
    pendingKillSwitchAccount.reset();
    if (!runsInstalledApp()) throw NativeException(NativeError::installationRequired);
    // The move to the Trash comes last, after the account is released and
    // the helper removed; what would make it fail for certain is found
    // before anything is undone.
    auto preparing = setup->prepareTrashMove(wiring_.ownBundle, wiring_.home);
    co_await std::move(preparing);
    preferences.desiredConnected = false;
    preferences.resumeAfterUpdate.reset();
    savePreferences();
    auto stopping = disconnectReleasingProtection();
    co_await std::move(stopping);
    auto guardRemoval = setup->removeGuard();
    co_await std::move(guardRemoval);
    auto helperRemoval = setup->uninstallHelper();
    co_await std::move(helperRemoval);
    preferences.setupComplete = false;
    savePreferences();
    auto refreshing = network->refresh();
    co_await std::move(refreshing);
    updatePhase();
    auto releasing = setup->releaseAccount();
    co_await std::move(releasing);
    credential.reset();
    identity.reset();
    api.reset();
    std::exception_ptr moveFailure;
    try {
        auto moving = setup->moveToTrash(wiring_.ownBundle, wiring_.home);
        co_await std::move(moving);
    } catch (...) {
        moveFailure = std::current_exception();
    }
    if (moveFailure) {
        // The account is released and its credential gone: the state must
        // not go on showing its user, access and devices.
        resetAccountState();
        std::rethrow_exception(moveFailure);
    }
    if (ticker) ticker->cancel();
    endSupervisionActivity();
    state = HostState();
    state.phase = HostPhase::uninstalled;
}

void AppCoordinator::openBilling() { (void)setup->openURL(Brisko::Brand::websiteOrigin() + "/billing"); }

asio::awaitable<void> AppCoordinator::checkForUpdate() {
    std::exception_ptr failure;
    try {
        auto checking = setup->checkForUpdate(*this);
        co_await std::move(checking);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    // A cancelled check counts as a failed one: it learnt nothing either.
    ++updateCheckFailures;
    nextUpdateCheck =
        wallClock_->seconds() + static_cast<std::int64_t>(vpn_client_update_check_retry_delay(updateCheckFailures));
    std::rethrow_exception(failure);
}

asio::awaitable<void> AppCoordinator::stageUpdate() {
    if (!runsInstalledApp()) throw NativeException(NativeError::installationRequired);
    preferences.updateResultSeen.reset();
    preferences.autoUpdateAttemptedVersion.reset();
    // Only markers: an update must not be refused for a settings file that
    // cannot be written now. The save before the installation does count.
    try {
        savePreferences();
    } catch (...) {}
    auto checking = checkForUpdate();
    co_await std::move(checking);
    if (!updateRelease) co_return;
    auto staging = setup->stageUpdate(*this);
    co_await std::move(staging);
}

}  // namespace Morvik
