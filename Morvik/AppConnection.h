#pragma once
// The account, connection and helper-control side of the coordinator: the
// connect flow (account and set-up gates, profile choice from the keychain
// or the VPN service, the start request, the kill switch's filter, the
// helper, this device's tunnel), the tracked disconnect, the device list,
// the kill switch's preparation, and the browser sign-in with the app's URL
// callbacks.
//
// - Keychain records live in the coordinator's vault service and are read
//   and written on the coordinator's one serial keychain worker, never on the
//   main thread: "profile:<user id>" (the last fetched WireGuard profile)
//   and "vless:<user id>" (the last VLESS profile, deleted when the service
//   sends none).
// - The connection profile: with the kill switch on, the cached profile of
//   this device first (an expired lease is accepted while protection is
//   active); otherwise, or when it does not pass, a fresh one (register, then
//   the connection plan, asked every 1 s while "pending", at most 30 s after
//   the first answer on the monotonic clock). A failed fetch falls back to
//   the cached profile of this device when the policy core allows it for the
//   failure and the account's status.
// - Once the start request went to the helper, a failure turns the filter
//   off again only when this attempt turned it on and the failure is one of
//   the helper's protocol errors, a profile or engine-configuration error,
//   approvalRequired or busy.
// - A connect that fetched its profile writes the profile records while it
//   hands the tunnel over: they are queued on the keychain worker at once,
//   and the connect's outcome counts only once they are written. A write
//   that failed fails the connect with its own error, as when the writes
//   came first: the tunnel this attempt started is stopped again and a
//   filter it turned on is turned off, so that nothing is left behind.
// - The device name sent with a registration is the machine's pretty host
//   name (platform::deviceName).
//
// Thread safety: main thread only, like the coordinator; the coroutines run
// on its main queue and may suspend, and fields of the coordinator may
// change across a wait (the flow works on the copies it took at its start).
// Failures: the coded errors of the coordinator (NativeException,
// ControlException, Brisko::TunnelProfileException, Brisko::PlovekException,
// the helper's errors), the vault's errors, or Cancelled.
// Limits: the object must outlive every coordinator action that uses it.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "Brisko/TunnelProfile.h"
#include "Morvik/CoordinatorServices.h"
#include "Morvik/Credential.h"
#include "Morvik/CredentialVault.h"
#include "Morvik/DeviceIdentity.h"
#include "Morvik/TunnelGuards.h"
#include "Morvik/WebLogin.h"
#include "platform/Clock.h"
#include "platform/UUID.h"

namespace Morvik {

class ControlAPI;

class AppConnection final : public AccountConnection {
public:
    using Sleep = std::function<asio::awaitable<void>(std::chrono::nanoseconds)>;
    using Refresh = std::function<asio::awaitable<void>(AppCoordinator&)>;

    struct Options {
        // Empty: the real guards of the running app bundle.
        std::shared_ptr<TunnelGuards> guards;
        // Passed to the WebLogin (its opener, windows and sleep).
        WebLogin::Options login;
        std::shared_ptr<platform::Clock> wallClock = platform::Clock::wall();
        std::shared_ptr<platform::Clock> monotonicClock = platform::Clock::monotonic();
        // The pause between two "pending" answers. Empty: the runtime's sleep.
        Sleep sleep;
        // Empty: platform::deviceName().
        std::function<std::string()> deviceName;
        // The account refresh the gates and the sign-in use. Empty: the
        // coordinator's own.
        Refresh refreshAccount;
        // The keychain collection that holds the profile records. Empty:
        // the default one, as every other record of the coordinator.
        std::optional<std::string> recordsKeychain;
    };

    static constexpr std::chrono::seconds pendingDeadline{30};
    static constexpr std::chrono::seconds pendingPause{1};

    AppConnection();
    explicit AppConnection(Options options);
    ~AppConnection() override;

    asio::awaitable<void> connectTunnel(AppCoordinator& coordinator, std::function<void()> accepted) override;
    asio::awaitable<void> disconnectTracked(AppCoordinator& coordinator) override;
    asio::awaitable<void> applyDevices(AppCoordinator& coordinator,
                                       std::vector<Dornick::Components::Schemas::Device> devices) override;
    asio::awaitable<void> enableKillSwitch(AppCoordinator& coordinator) override;
    asio::awaitable<void> clearSession() override;
    asio::awaitable<void> reopenSignIn() override;
    asio::awaitable<SignInCode> browserSignIn(AppCoordinator& coordinator, bool selectAccount) override;
    asio::awaitable<DeviceIdentity> deviceIdentity(AppCoordinator& coordinator, std::int64_t userID) override;
    std::shared_ptr<AuthSession> authSession(AppCoordinator& coordinator) override;
    void receiveURL(AppCoordinator& coordinator, const std::string& url) override;

    // Registers the device, takes its connection plan and caches its
    // profiles; the pair, or the first failure.
    asio::awaitable<std::pair<Brisko::TunnelProfile, std::optional<Brisko::VlessProfile>>> fetchProfile(
        AppCoordinator& coordinator, std::shared_ptr<ControlAPI> api, Credential credential, DeviceIdentity identity);
    // The cached VLESS profile when it reads and validates (any lease), else none.
    asio::awaitable<std::optional<Brisko::VlessProfile>> cachedVlessProfile(AppCoordinator& coordinator,
                                                                            std::int64_t userID);
    static bool releasesFilterOnFailure(const std::exception_ptr& failure);

    // Present once the coordinator first needed it.
    WebLogin* webLogin() { return login_.get(); }
    TunnelGuards& guards(AppCoordinator& coordinator);

private:
    // The fetched profiles' records on their way to the keychain; the
    // failure is written and read on the keychain worker only.
    struct PendingStore {
        std::shared_ptr<std::exception_ptr> failure;
    };

    // The vault of the profile records (Options::recordsKeychain).
    CredentialVault recordsVault(const AppCoordinator& coordinator) const;
    // Registers the device and takes its connection plan; stores nothing.
    asio::awaitable<std::pair<Brisko::TunnelProfile, std::optional<Brisko::VlessProfile>>> fetchPlan(
        AppCoordinator& coordinator, std::shared_ptr<ControlAPI> api, DeviceIdentity identity);
    // Queues the records' writes (the VLESS record removed when there is no
    // VLESS profile) on the keychain worker and returns at once.
    PendingStore startStore(AppCoordinator& coordinator, std::int64_t userID, Brisko::TunnelProfile profile,
                            std::optional<Brisko::VlessProfile> vless);
    // Once the writes are done: their failure, or none. Ends even for a
    // cancelled caller, whose cancellation stays for its next wait.
    asio::awaitable<std::exception_ptr> storeOutcome(AppCoordinator& coordinator, PendingStore store);
    // Stops this attempt's tunnel and releases a filter it turned on, after
    // a failure that must leave nothing behind; errors of either are ignored.
    asio::awaitable<void> undoHandOver(AppCoordinator& coordinator, platform::UUID deviceID, bool stopTunnel,
                                       bool releaseFilter);
    template <typename T>
    asio::awaitable<std::optional<T>> loadRecord(AppCoordinator& coordinator, std::string account);
    template <typename T>
    asio::awaitable<void> saveRecord(AppCoordinator& coordinator, T value, std::string account);
    asio::awaitable<void> removeRecord(AppCoordinator& coordinator, std::string account);
    asio::awaitable<void> refresh(AppCoordinator& coordinator);
    asio::awaitable<void> disconnectTunnel(AppCoordinator& coordinator);
    WebLogin& login(AppCoordinator& coordinator);

    Options options_;
    std::unique_ptr<WebLogin> login_;
    // The coordinator this side serves, once it first called in; the
    // session's clearing has no other way to reach it.
    AppCoordinator* coordinator_ = nullptr;
};

}  // namespace Morvik
