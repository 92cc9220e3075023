// The account side of the coordinator's commands: the account refresh with
// its access rules, promo redemption, sign-out, the device list and revoking
// a device.
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/this_coro.hpp>

#include "Morvik/AppCoordinator.h"
#include "Morvik/Cancelled.h"
#include "Morvik/ControlAPI.h"
#include "Morvik/ControlFailure.h"
#include "Morvik/CredentialVault.h"
#include "Morvik/NativeError.h"
#include "ambrel/vpn_client.h"

namespace Morvik {

namespace {

using Devices = std::vector<ServiceSchemas::Device>;

// Whether the calling coroutine's task has been cancelled.
asio::awaitable<bool> cancelled() {
    auto cancellation = co_await asio::this_coro::cancellation_state;
    co_return cancellation.cancelled() != asio::cancellation_type::none;
}

// Leaving early: the fetch still out is cancelled and awaited, so that none
// outlives the routine. A cancelled caller could not wait for anything, so
// its cancellation is set aside for the wait; the caller raises it again.
asio::awaitable<void> cancelAndAwait(std::vector<Task> tasks) {
    for (const auto& task : tasks) task.cancel();
    bool waiting = false;
    for (const auto& task : tasks) waiting = waiting || !task.ended();
    if (!waiting) co_return;
    if (co_await cancelled()) co_await asio::this_coro::reset_cancellation_state();
    for (const auto& task : tasks) {
        auto ending = task.wait();
        co_await std::move(ending);
    }
}

// A step failed: the fetches still out are settled, then the caller's own
// cancellation is raised if it was cancelled, and the step's failure if not.
// The cancellation is read first, since the settling sets it aside.
asio::awaitable<void> settleAndRethrow(std::exception_ptr failure, std::vector<Task> tasks) {
    const bool ownCancellation = co_await cancelled();
    auto settling = cancelAndAwait(std::move(tasks));
    co_await std::move(settling);
    if (ownCancellation) throw Cancelled();
    std::rethrow_exception(failure);
}

}  // namespace

// ---- account refresh

asio::awaitable<void> AppCoordinator::refreshAccount() {
    if (!api) co_return;
    std::shared_ptr<ControlAPI> client = api;
    auto account = std::make_shared<std::optional<ServiceSchemas::Account>>();
    auto devices = std::make_shared<std::optional<Devices>>();
    Task::Body fetchAccount = [client, account]() -> asio::awaitable<void> {
        auto fetching = client->account();
        account->emplace(co_await std::move(fetching));
    };
    Task::Body fetchDevices = [client, devices]() -> asio::awaitable<void> {
        auto fetching = client->devices();
        devices->emplace(co_await std::move(fetching));
    };
    Task accountTask = runtime_->spawn(std::move(fetchAccount));
    Task devicesTask = runtime_->spawn(std::move(fetchDevices));

    std::exception_ptr failure;
    try {
        auto waiting = accountTask.value();
        co_await std::move(waiting);
        co_await checkCancellation();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        auto settling = settleAndRethrow(failure, {accountTask, devicesTask});
        co_await std::move(settling);
    }

    const std::string access(::api::rawValue((*account)->access));
    state.access = access;
    state.grantExpiresAt = (*account)->grantExpiresAt;
    state.deviceLimit = (*account)->deviceLimit;

    if (vpn_client_account_requires_disconnect(access.c_str())) {
        if (preferences.desiredConnected || preferences.resumeAfterUpdate) {
            preferences.desiredConnected = false;
            preferences.resumeAfterUpdate.reset();
            try {
                savePreferences();
            } catch (...) {
                // The wish is cleared in memory, which is what the loop reads.
            }
        }
        const auto status = network->status();
        if (status == NetworkController::Status::connecting || status == NetworkController::Status::connected ||
            state.protectionActive == true) {
            try {
                auto stopping = disconnectReleasingProtection();
                co_await std::move(stopping);
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                auto settling = settleAndRethrow(failure, {devicesTask});
                co_await std::move(settling);
            }
        }
    }

    try {
        auto waiting = devicesTask.value();
        co_await std::move(waiting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        auto settling = settleAndRethrow(failure, {devicesTask});
        co_await std::move(settling);
    }
    co_await checkCancellation();
    auto applying = login->applyDevices(*this, std::move(**devices));
    co_await std::move(applying);
    lastAccountCheck = static_cast<std::uint64_t>(wallClock_->seconds());
}

asio::awaitable<void> AppCoordinator::redeemPromoCode(std::string code) {
    if (!api) throw NativeException(NativeError::signInRequired);
    const std::string normalized = normalizePromoCode(code);
    preferences.pendingPromo = normalized;
    savePreferences();
    std::shared_ptr<ControlAPI> client = api;
    // A refused code stays pending, saved, for the next attempt.
    auto redeeming = client->redeemPromo(normalized);
    co_await std::move(redeeming);
    preferences.pendingPromo.reset();
    savePreferences();
    auto refreshing = refreshAccount();
    co_await std::move(refreshing);
}

// ---- sign-out, devices and revoke

asio::awaitable<void> AppCoordinator::signOut() {
    pendingKillSwitchAccount.reset();
    analytics->resetIdentity();
    preferences.desiredConnected = false;
    preferences.pendingPromo.reset();
    preferences.resumeAfterUpdate.reset();
    savePreferences();

    // The tunnel and the filter come down before the account service hears
    // of the sign-out.
    auto stopping = disconnectReleasingProtection();
    co_await std::move(stopping);

    const bool keepDevice = vpn_client_retain_device_on_sign_out();
    if (!keepDevice && identity && api) {
        std::shared_ptr<ControlAPI> client = api;
        try {
            auto revoking = client->revoke(identity->id);
            co_await std::move(revoking);
        } catch (...) {
            // The device stays registered at the service; the sign-out goes on.
        }
    }

    auto signingOut = login->signOutSession(*this);
    co_await std::move(signingOut);

    if (credential) {
        std::vector<std::string> items = {CredentialVault::profileAccount(credential->userID),
                                          CredentialVault::vlessAccount(credential->userID)};
        if (!keepDevice) items.push_back(CredentialVault::deviceAccount(credential->userID));
        for (auto& item : items) {
            auto deleting = login->deleteCredential(*this, std::move(item));
            co_await std::move(deleting);
        }
    }

    credential.reset();
    identity.reset();
    api.reset();
    resetAccountState();
    analytics->resetIdentity();
}

asio::awaitable<void> AppCoordinator::refreshDevices() {
    if (!api) throw NativeException(NativeError::signInRequired);
    std::shared_ptr<ControlAPI> client = api;
    auto fetching = client->devices();
    Devices list = co_await std::move(fetching);
    co_await checkCancellation();
    auto applying = login->applyDevices(*this, std::move(list));
    co_await std::move(applying);
}

asio::awaitable<void> AppCoordinator::revoke(std::optional<platform::UUID> deviceID) {
    if (!deviceID || !api) throw ControlException(ControlFailure::invalid_request);
    std::shared_ptr<ControlAPI> client = api;
    auto revoking = client->revoke(*deviceID);
    co_await std::move(revoking);
    if (identity && identity->id == *deviceID) {
        preferences.desiredConnected = false;
        preferences.resumeAfterUpdate.reset();
        savePreferences();
        auto stopping = disconnectReleasingProtection();
        co_await std::move(stopping);
        state.error = std::string(toString(ControlFailure::device_revoked));
        updatePhase();
    }
    auto refreshing = refreshDevices();
    co_await std::move(refreshing);
}

}  // namespace Morvik
