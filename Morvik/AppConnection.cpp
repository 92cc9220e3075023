// The coordinator's account and connection side: the connect flow, the
// tracked disconnect, the device list, the kill switch's preparation and the
// browser sign-in.
#include "Morvik/AppConnection.h"

#include <utility>

#include <asio/this_coro.hpp>

#include "Brisko/Brand.h"
#include "Brisko/HelperControlError.h"
#include "Brisko/PlovekError.h"
#include "Brisko/ProtocolMode.h"
#include "Brisko/TunnelStartRequest.h"
#include "Brisko/UpdateManifest.h"
#include "Morvik/AppCoordinator.h"
#include "Morvik/AuthSession.h"
#include "Morvik/Cancelled.h"
#include "Morvik/ControlAPI.h"
#include "Morvik/ControlFailure.h"
#include "Morvik/CredentialVault.h"
#include "Morvik/NativeError.h"
#include "Morvik/ServiceTransport.h"
#include "ambrel/vpn_client.h"
#include "platform/SystemInfo.h"
#include "platform/UserAccount.h"

namespace Morvik {

namespace {

using Brisko::TunnelProfile;
using Brisko::VlessProfile;

// The account's status as the failure a connect ends with: the case of the
// same name, else forbidden (also for no status at all).
ControlException accessFailure(const std::optional<std::string>& status) {
    if (status) {
        if (auto failure = controlFailureFromString(*status)) return ControlException(*failure);
    }
    return ControlException(ControlFailure::forbidden);
}

bool requiresDisconnect(const std::optional<std::string>& status) {
    // An absent status would reach the C function as a null pointer; connectTunnel makes sure
    // there is a status before it asks.
    return vpn_client_account_requires_disconnect(status ? status->c_str() : nullptr);
}

// Answers whether the running chain of awaited coroutines has been asked to stop, without
// throwing. Asio exposes this state to a coroutine alone, which is why such a small question has
// to be awaited.
asio::awaitable<bool> cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// The vault for the session and the device identity, with no keychain of its own named. Profile
// records go through recordsVault, which passes on the keychain from the options.
CredentialVault vaultOf(const AppCoordinator& coordinator) {
    return CredentialVault(std::nullopt, coordinator.vaultService);
}

// The nearest ".app" folder above the running executable, else its folder.
std::filesystem::path runningBundle(const AppCoordinator& coordinator) {
    if (!coordinator.wiring().ownBundle.empty()) return coordinator.wiring().ownBundle;
    const auto executable = platform::executablePath();
    if (!executable) return {};
    // For /opt/X.app/bin/x the walk tries /opt/X.app/bin and then returns /opt/X.app. For
    // /usr/bin/x it climbs until the root, which has no relative path, ends the loop, and the
    // result is /usr/bin.
    for (auto folder = std::filesystem::path(*executable).parent_path(); folder.has_relative_path();
         folder = folder.parent_path()) {
        if (folder.extension() == ".app") return folder;
    }
    return std::filesystem::path(*executable).parent_path();
}

}  // namespace

// Fills the options that later code uses without a test: both clocks, the device name and the
// sign-in origin. The sleep, refreshAccount and guards options may stay empty and are tested where
// they are used.
AppConnection::AppConnection(Options options) : options_(std::move(options)) {
    if (!options_.wallClock) options_.wallClock = platform::Clock::wall();
    if (!options_.monotonicClock) options_.monotonicClock = platform::Clock::monotonic();
    if (!options_.deviceName) options_.deviceName = [] { return platform::deviceName(); };
    if (options_.login.authOrigin.empty()) options_.login.authOrigin = Brisko::Brand::accountOrigin();
}

AppConnection::AppConnection() : AppConnection(Options{}) {}

AppConnection::~AppConnection() = default;

// The guards are made on first use, because the standard ones need the coordinator's runtime and
// bundle path. They are then kept in the options, so guards supplied at construction take
// precedence and later calls return the same object.
TunnelGuards& AppConnection::guards(AppCoordinator& coordinator) {
    if (!options_.guards) options_.guards = TunnelGuards::standard(coordinator.runtime(), runningBundle(coordinator));
    return *options_.guards;
}

// Creates the one WebLogin when first needed. coordinator_ is noted here, as in the other entry
// points, because clearSession gets no coordinator passed in.
WebLogin& AppConnection::login(AppCoordinator& coordinator) {
    coordinator_ = &coordinator;
    if (!login_) {
        login_ = std::make_unique<WebLogin>(coordinator.runtime(), options_.login);
        // The handler looks up openHandler_ when it is called, so one that is set or replaced
        // after the login was created still takes effect.
        login_->openHandler = [this] {
            if (openHandler_) openHandler_();
        };
    }
    return *login_;
}

// ---- keychain records, on the serial keychain worker

CredentialVault AppConnection::recordsVault(const AppCoordinator& coordinator) const {
    // Records are reached through this vault in load, save and remove alike; a different vault in
    // one of them could miss what another had written.
    return CredentialVault(options_.recordsKeychain, coordinator.vaultService);
}

template <typename T>
asio::awaitable<std::optional<T>> AppConnection::loadRecord(AppCoordinator& coordinator, std::string account) {
    // The job owns its vault and account name, so the worker needs nothing from the coordinator
    // while it runs.
    auto job = [vault = recordsVault(coordinator), account = std::move(account)]() { return vault.load<T>(account); };
    auto loading = coordinator.keychain().run(std::move(job));
    co_return co_await std::move(loading);
}

template <typename T>
asio::awaitable<void> AppConnection::saveRecord(AppCoordinator& coordinator, T value, std::string account) {
    auto job = [vault = recordsVault(coordinator), value = std::move(value), account = std::move(account)]() {
        vault.save(value, account);
    };
    auto saving = coordinator.keychain().run(std::move(job));
    co_await std::move(saving);
}

asio::awaitable<void> AppConnection::removeRecord(AppCoordinator& coordinator, std::string account) {
    auto job = [vault = recordsVault(coordinator), account = std::move(account)]() { vault.remove(account); };
    auto removing = coordinator.keychain().run(std::move(job));
    co_await std::move(removing);
}

// ---- connect

asio::awaitable<void> AppConnection::refresh(AppCoordinator& coordinator) {
    // A refresh supplied in the options replaces the coordinator's own entirely; the two are not
    // combined.
    if (options_.refreshAccount) {
        auto refreshing = options_.refreshAccount(coordinator);
        co_await std::move(refreshing);
        co_return;
    }
    auto reading = coordinator.refreshAccount();
    co_await std::move(reading);
}

// Runs one connect attempt from the gates to the reported statistics, and throws when it fails.
// The accepted callback runs at most once, before the wish to connect is saved and before the
// filter or the tunnel is touched. The coordinator's fields can change during each wait, so later
// steps use the copies taken at the start and read the state again where a fresh value matters.
asio::awaitable<void> AppConnection::connectTunnel(AppCoordinator& coordinator, std::function<void()> accepted) {
    auto& c = coordinator;
    coordinator_ = &coordinator;
    // 1. Session and sign-in, on copies: the fields may change across waits.
    if (!c.sessionActive) throw Cancelled();
    // The three belong together: the api fetches the plan, the identity names and signs for the
    // device, and the credential's user ID selects the cached records.
    if (!c.credential || !c.api || !c.identity) throw NativeException(NativeError::signInRequired);
    const Credential credential = *c.credential;
    const std::shared_ptr<ControlAPI> api = c.api;
    const DeviceIdentity identity = *c.identity;
    const std::int64_t userID = credential.userID;

    // 2. Required update.
    if (c.state.remoteUpdateRequired) {
        throw Brisko::UpdateError(Brisko::UpdateFailure::updateUnavailable, "the service requires an update");
    }

    // 3. Account gate.
    if (c.state.access && requiresDisconnect(c.state.access)) {
        // Copied before the release, because the status may change during that wait and the
        // failure should name the one that closed the gate.
        const auto status = c.state.access;
        // With protection known to be on, the attempt ends here without asking the service again.
        // Otherwise the stored status may be out of date, so the refresh below gets one chance to
        // bring it back to "active".
        if (c.state.protectionActive == true) {
            try {
                auto releasing = c.disconnectReleasingProtection();
                // A release that fails is ignored here, so the caller learns of the account's
                // status and not of a side effect.
                co_await std::move(releasing);
            } catch (...) {}
            throw accessFailure(status);
        }
        auto refreshing = refresh(c);
        co_await std::move(refreshing);
        if (c.state.access != "active") {
            const auto now = c.state.access;
            // Asked again after the refresh, since protection may have become known during that
            // wait.
            if (c.state.protectionActive == true) {
                try {
                    auto releasing = c.disconnectReleasingProtection();
                    co_await std::move(releasing);
                } catch (...) {}
            }
            throw accessFailure(now);
        }
    } else if (!c.state.access && (!c.preferences.setupComplete || c.state.updateRequired)) {
        // A missing status forces a refresh just while set-up is unfinished or an update is due.
        // With set-up complete and no update due, the attempt goes on without a status, and the
        // service's answers during the fetch decide.
        auto refreshing = refresh(c);
        co_await std::move(refreshing);
        if (c.state.access != "active") throw accessFailure(c.state.access);
    }

    // 4. Set-up gate, then acceptance.
    if (c.state.updateRequired) {
        // The update is tested before the set-up. Both throw setupRequired, so the phase set here
        // is what tells the two cases apart.
        c.state.phase = HostPhase::update;
        throw NativeException(NativeError::setupRequired);
    }
    if (!c.preferences.setupComplete) {
        c.state.phase = HostPhase::setup;
        throw NativeException(NativeError::setupRequired);
    }
    // From here on the attempt counts as accepted; the failures above happen without this call.
    if (accepted) accepted();

    // 5. Wanted.
    c.preferences.desiredConnected = true;
    // Saved before the network work starts, so an attempt that fails further down still leaves the
    // wish in place for a retry.
    c.savePreferences();
    c.state.phase = HostPhase::connecting;

    // 6. Protection state.
    const bool killSwitch = c.preferences.killSwitch;
    auto& guard = guards(c);
    // The system is asked just when protection is still unknown; a known value, on or off, is
    // trusted as it stands.
    if (killSwitch && c.setup->extensionBundled() && !c.state.protectionActive) {
        try {
            auto reading = guard.isFilterEnabled();
            const bool enabled = co_await std::move(reading);
            c.state.protectionActive = enabled;
        } catch (...) {
            // Unknown stays unknown.
        }
    }
    // Fixed at this point on purpose: it records how things stood before the attempt. It decides
    // whether an expired lease will do, and later whether the filter was turned on by this attempt
    // and may be turned off again. An unknown state counts as not protected.
    const bool protectedBefore = c.state.protectionActive == true;
    // Reads the clock at each call, so the checks after the long waits use the time of the check
    // and not the time the attempt began.
    const auto wallNow = [this] { return std::chrono::system_clock::time_point(options_.wallClock->now()); };

    // 7. Profile source: the cached profile of this device first with the
    // kill switch on.
    std::optional<TunnelProfile> chosen;
    // The VLESS profile accompanies whichever profile is chosen and may stay empty.
    std::optional<VlessProfile> vless;
    std::optional<TunnelProfile> usableCached;
    if (killSwitch) {
        auto loading = loadRecord<TunnelProfile>(c, CredentialVault::profileAccount(userID));
        auto cached = co_await std::move(loading);
        if (cached && cached->deviceID == identity.id) {
            // Kept before the check below, so a cached profile of this device that is refused now
            // because its lease ran out can still serve as the fallback if the fetch fails.
            usableCached = cached;
            try {
                // An expired lease is good enough while traffic is blocked.
                cached->validate(wallNow(), !protectedBefore);
                // A profile chosen here skips the fetch altogether, and with it the waits for the
                // service.
                chosen = cached;
            } catch (const Brisko::TunnelProfileException&) {}
            if (chosen) {
                auto reading = cachedVlessProfile(c, userID);
                vless = co_await std::move(reading);
            }
        }
    }

    // 8 and 9. Fetch, and the fallback to the cached profile. A fetched
    // profile's records are written on the keychain worker while the
    // connect goes on; the writes came before the fetch's own check, so a
    // write that failed counts as the fetch's failure.
    std::optional<PendingStore> storing;
    if (!chosen) {
        std::exception_ptr failure;
        try {
            auto fetching = fetchPlan(c, api, identity);
            auto fetched = co_await std::move(fetching);
            // startStore takes copies, so moving the fetched pair into chosen and vless below does
            // not affect what the worker writes.
            storing = startStore(c, userID, fetched.first, fetched.second);
            // With the kill switch on, the check is made inside this try, so that an unusable
            // fetched profile counts as a failed fetch and can still lead to the cached one.
            if (killSwitch) fetched.first.validate(wallNow(), false);
            chosen = std::move(fetched.first);
            vless = std::move(fetched.second);
        } catch (...) {
            failure = std::current_exception();
        }
        // Both are set when the fetch answered but its profile did not pass the check. The writes
        // are then awaited here, and storing is emptied so that the settling further down does not
        // wait for them a second time.
        if (failure && storing) {
            auto settling = storeOutcome(c, *storing);
            storing.reset();
            if (auto written = co_await std::move(settling)) failure = written;
        }
        if (failure) {
            // The chain may have been cancelled while the failure in hand is of another type, such
            // as a broken request. Asking the cancellation state as well keeps a stopped attempt
            // from carrying on with a cached profile.
            auto asking = cancelled();
            const bool stopped = co_await std::move(asking);
            if (stopped || isCancellation(failure) || !AppCoordinator::cachedProfileAllowed(failure, c.state.access)) {
                std::rethrow_exception(failure);
            }
            std::optional<TunnelProfile> fallback;
            if (killSwitch) {
                // With the kill switch on, the record was already read and matched to this device
                // above. Without it, nothing has been read yet, so it is loaded now and dropped if
                // it belongs to another device.
                fallback = usableCached;
            } else {
                auto loading = loadRecord<TunnelProfile>(c, CredentialVault::profileAccount(userID));
                fallback = co_await std::move(loading);
                if (fallback && fallback->deviceID != identity.id) fallback.reset();
            }
            // Without a fallback the fetch's failure is reported, as the cause, and not the lack
            // of a cached profile.
            if (!fallback) std::rethrow_exception(failure);
            // Passing false accepts an expired lease, as above. If the profile fails on other
            // grounds, that exception replaces the fetch's failure.
            fallback->validate(wallNow(), false);
            chosen = std::move(fallback);
            auto reading = cachedVlessProfile(c, userID);
            vless = co_await std::move(reading);
        }
    }

    // Steps 10 to 14; a failure is kept, and settled below once the
    // records' writes are done.
    bool filterTurnedOnHere = false;
    // Set just before the request leaves, not after it succeeds: a connect that fails may already
    // have reached the helper.
    bool handedOver = false;
    std::exception_ptr failure;
    Brisko::ProviderStatus status;
    try {
        // 10. Cancellation and seed.
        co_await checkCancellation();
        auto seeding = api->serverTime();
        // The seed may be absent; the request then carries the empty value.
        const std::optional<std::int64_t> seed = co_await std::move(seeding);

        // 11. Request.
        Brisko::TunnelStartRequest request;
        request.profile = *chosen;
        request.privateKey = identity.privateKey;
        if (killSwitch) request.protection = true;
        request.handshakeSeed = seed;
        request.policy = c.preferences.sitePreferences.policy(c.preferences.countryRouting, c.preferences.sites,
                                                              c.preferences.hosts);
        request.policy.apps = c.preferences.apps;
        request.vless = vless;
        // The match is exact: any other text, "VLESS" or "" among them, is auto.
        request.protocolMode =
            Brisko::protocolModeFromString(c.preferences.protocolMode).value_or(Brisko::ProtocolMode::automatic);
        // The request is checked before the extension and the filter are touched, so one that is
        // not valid leaves the protection as it was.
        request.validate(wallNow());

        // 12. Protection and hand-over.
        if (killSwitch) {
            auto activating = guard.activateExtension();
            co_await std::move(activating);
            // The extension is activated first, because the filter is turned on by way of it.
            auto enabling = c.setup->setFilterEnabled(true);
            co_await std::move(enabling);
            if (c.setup->extensionBundled()) c.state.protectionActive = true;
            // Becomes true just after the filter call has succeeded, and just when protection was
            // not on before. A filter that was already on thus outlives a failed attempt.
            filterTurnedOnHere = !protectedBefore;
        }
        // The last point at which a cancellation can stop the attempt before the helper hears of
        // it.
        co_await checkCancellation();

        handedOver = true;
        auto connecting = c.network->connect(request);
        status = co_await std::move(connecting);
        // 14. The tunnel that came up must be this device's.
        if (!status.deviceID || *status.deviceID != identity.id) throw NativeException(NativeError::busy);
    } catch (...) {
        failure = std::current_exception();
    }
    // The records' writes end before the outcome counts. One that failed
    // fails the connect as when it came first, before anything below the
    // fetch ran: the tunnel handed over is stopped again and a filter this
    // attempt turned on is turned off.
    if (storing) {
        // A failed write takes precedence over a failure kept from the steps above. The undo comes
        // before the rethrow, because nothing after the throw would take the tunnel down.
        auto settling = storeOutcome(c, *storing);
        if (auto written = co_await std::move(settling)) {
            auto undoing = undoHandOver(c, identity.id, handedOver, filterTurnedOnHere);
            co_await std::move(undoing);
            std::rethrow_exception(written);
        }
    }
    // 13. A failure after the hand-over releases only a filter this attempt
    // turned on, and only for failures that leave no tunnel to protect.
    if (failure) {
        // Here the tunnel is not stopped, only the filter is released, hence false and true. A
        // failure that releasesFilterOnFailure does not list leaves the filter on.
        if (handedOver && filterTurnedOnHere && releasesFilterOnFailure(failure)) {
            auto undoing = undoHandOver(c, identity.id, false, true);
            co_await std::move(undoing);
        }
        std::rethrow_exception(failure);
    }

    // 15. Success.
    try {
        // The tunnel is already up, so a recovery guard that does not start is ignored and the
        // connect still succeeds.
        auto starting = guard.startRecovery();
        co_await std::move(starting);
    } catch (...) {}
    c.state.phase = HostPhase::connected;
    c.state.error.reset();
    // Success ends the back-off; the next failure counts from the initial delay again.
    c.retryDelay = AppCoordinator::initialRetryDelay;
    // The library decides whether this connect completes the resumption after an update. The
    // preferences are written again just when it does.
    if (vpn_client_completes_update_recovery(c.preferences.resumeAfterUpdate == true, true, "connected")) {
        c.preferences.resumeAfterUpdate.reset();
        c.savePreferences();
    }
    c.applyStatistics(status);
}

// Fetches a plan and waits until its records are written, so a caller that needs the cached
// profile can rely on it once this returns. connectTunnel uses the two halves separately to go on
// while the writes run.
asio::awaitable<std::pair<TunnelProfile, std::optional<VlessProfile>>> AppConnection::fetchProfile(
    AppCoordinator& coordinator, std::shared_ptr<ControlAPI> api, Credential credential, DeviceIdentity identity) {
    auto fetching = fetchPlan(coordinator, std::move(api), std::move(identity));
    auto fetched = co_await std::move(fetching);
    auto settling =
        storeOutcome(coordinator, startStore(coordinator, credential.userID, fetched.first, fetched.second));
    if (auto written = co_await std::move(settling)) std::rethrow_exception(written);
    co_return fetched;
}

// Registers the device, checks that the registration matches it, and then polls for a connection
// until the answer is no longer pending. Registration comes first because the connection is asked
// for by the device's ID.
asio::awaitable<std::pair<TunnelProfile, std::optional<VlessProfile>>> AppConnection::fetchPlan(
    AppCoordinator& coordinator, std::shared_ptr<ControlAPI> api, DeviceIdentity identity) {
    const std::string name = options_.deviceName();
    // Raises the key library's error for a key that cannot be used.
    const std::string publicKey = identity.publicKeyBase64();
    auto registering = api->registerDevice(identity.id, publicKey, name);
    auto registration = co_await std::move(registering);
    api->validate(registration, identity.id);

    std::optional<std::chrono::nanoseconds> deadline;
    ConnectionResult plan;
    for (;;) {
        auto asking = api->connection(identity.id);
        plan = co_await std::move(asking);
        // The deadline counts from the first answer; later ones never move it.
        if (!deadline) deadline = options_.monotonicClock->now() + pendingDeadline;
        if (plan.state != "pending") break;
        // Tested after an answer, so there is at least one request and a late result still counts.
        // Taking 30 s for the deadline and 4 s for the pause as an example, the polls come at
        // about 4, 8 and so on up to 28 and 32: a pending answer at 32 throws node_unavailable, a
        // finished one at 32 is used.
        if (options_.monotonicClock->now() >= *deadline) throw ControlException(ControlFailure::node_unavailable);
        if (options_.sleep) {
            auto pausing = options_.sleep(pendingPause);
            co_await std::move(pausing);
        } else {
            auto pausing = coordinator.runtime().sleep(pendingPause);
            co_await std::move(pausing);
        }
    }
    // An answer that is no longer pending must bring a profile, whatever its state says; the VLESS
    // part may be missing.
    if (!plan.profile) throw ControlException(ControlFailure::invalid_response);
    co_return std::make_pair(std::move(*plan.profile), std::move(plan.vless));
}

// Queues the writes and returns at once. Nobody awaits the job itself, so its failure goes into a
// shared slot, which the job and the returned PendingStore both keep alive. A caller that needs
// the result has to pass the store to storeOutcome.
AppConnection::PendingStore AppConnection::startStore(AppCoordinator& coordinator, std::int64_t userID,
                                                      TunnelProfile profile, std::optional<VlessProfile> vless) {
    PendingStore store{std::make_shared<std::exception_ptr>()};
    auto job = [vault = recordsVault(coordinator), userID, profile = std::move(profile), vless = std::move(vless),
                failure = store.failure]() {
        try {
            // The profile is written first; if that throws, the VLESS record is left alone.
            vault.save(profile, CredentialVault::profileAccount(userID));
            if (vless) {
                // The VLESS record follows the profile: a new one replaces it and a missing one
                // removes it, so the old record is not paired with the new profile.
                vault.save(*vless, CredentialVault::vlessAccount(userID));
            } else {
                try {
                    vault.remove(CredentialVault::vlessAccount(userID));
                } catch (...) {
                    // A stale VLESS record is read only through validation.
                }
            }
        } catch (...) {
            *failure = std::current_exception();
        }
    };
    coordinator.keychain().start(std::move(job));
    return store;
}

// Gives the writes' failure, or a null pointer when they succeeded. The slot is read on the worker
// too, so this wait also ends no earlier than the writes and the two threads do not touch the slot
// at the same time.
asio::awaitable<std::exception_ptr> AppConnection::storeOutcome(AppCoordinator& coordinator, PendingStore store) {
    // The worker runs its calls in order: this one reads after the writes.
    auto job = [failure = std::move(store.failure)]() { return *failure; };
    auto reading = coordinator.keychain().run(std::move(job));
    co_return co_await std::move(reading);
}

// Takes back what a failed attempt did, as far as the two flags ask. The steps are independent: a
// helper that refuses to stop does not keep the filter on, and neither failure leaves this method.
asio::awaitable<void> AppConnection::undoHandOver(AppCoordinator& coordinator, platform::UUID deviceID, bool stopTunnel,
                                                  bool releaseFilter) {
    if (stopTunnel) {
        try {
            // The command goes straight to the helper and names the device. disconnectTracked
            // would also record a disconnect of its own in the analytics.
            Brisko::HelperCommand stop(Brisko::HelperCommand::Operation::disconnect, std::nullopt, deviceID);
            auto stopping = coordinator.network->exchange(std::move(stop));
            co_await std::move(stopping);
        } catch (...) {
            // The failure that asked for the undo is the one reported.
        }
    }
    if (!releaseFilter) co_return;
    bool off = false;
    try {
        auto disabling = coordinator.setup->setFilterEnabled(false);
        co_await std::move(disabling);
        off = true;
    } catch (...) {}
    // The state says off just after the filter call has succeeded; after a failure it keeps the
    // last known value.
    if (off && (coordinator.setup->extensionBundled() || coordinator.state.protectionActive == true)) {
        coordinator.state.protectionActive = false;
    }
}

// A missing, unreadable or invalid record gives an empty result instead of an exception, so the
// VLESS part cannot make a connect fail. The false lets an expired lease pass, as it does for the
// tunnel profile.
asio::awaitable<std::optional<VlessProfile>> AppConnection::cachedVlessProfile(AppCoordinator& coordinator,
                                                                               std::int64_t userID) {
    std::optional<VlessProfile> profile;
    try {
        auto loading = loadRecord<VlessProfile>(coordinator, CredentialVault::vlessAccount(userID));
        profile = co_await std::move(loading);
        if (profile) profile->validate(std::chrono::system_clock::time_point(options_.wallClock->now()), false);
    } catch (...) {
        profile.reset();
    }
    co_return profile;
}

// Sorts the failure by rethrowing it and catching by type, the one way to look inside an
// exception_ptr. Types not listed keep the filter on, so a new kind of failure blocks traffic
// until it is added here.
bool AppConnection::releasesFilterOnFailure(const std::exception_ptr& failure) {
    if (!failure) return false;
    try {
        std::rethrow_exception(failure);
    } catch (const Brisko::HelperControlException&) {
        return true;
    } catch (const Brisko::TunnelProfileException&) {
        return true;
    } catch (const Brisko::PlovekException&) {
        return true;
    } catch (const NativeException& error) {
        // busy includes the case in which the tunnel that came up belongs to another device.
        return error.error() == NativeError::approvalRequired || error.error() == NativeError::busy;
    } catch (...) {
        return false;
    }
}

// ---- disconnect

asio::awaitable<void> AppConnection::disconnectTracked(AppCoordinator& coordinator) {
    coordinator_ = &coordinator;
    // Accepted follows started directly, because a disconnect has no gates to pass.
    const auto operation = coordinator.captureActionStarted(AnalyticsKX::AnalyticsActionId::vpnConnectionDisconnect);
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
    // Success is claimed just when the network side confirms that the tunnel is down. With another
    // status the method still returns normally, but no completion is recorded.
    const auto status = coordinator.network->status();
    if (status == NetworkController::Status::invalid || status == NetworkController::Status::disconnected) {
        coordinator.analytics->capture(AnalyticsKX::AnalyticsEvent::ActionCompleted{
            operation, AnalyticsKX::AnalyticsOutcome::succeeded, std::nullopt});
    }
}

// The helper's tunnel comes down only when it is this device's; an
// unreachable helper has no tunnel to take down.
asio::awaitable<void> AppConnection::disconnectTunnel(AppCoordinator& coordinator) {
    // Refreshed first, because the decisions below depend on the helper's present state and not on
    // the last one seen.
    auto refreshing = coordinator.network->refresh();
    co_await std::move(refreshing);
    std::optional<Brisko::ProviderStatus> status;
    if (coordinator.network->status() != NetworkController::Status::invalid) {
        auto current = coordinator.network->currentStatus();
        status = co_await std::move(current);
    }
    // Thrown before the recovery guard is retired, so another device's tunnel keeps running
    // undisturbed. With no identity at all, a running tunnel counts as someone else's.
    if (status && status->deviceID && (!coordinator.identity || coordinator.identity->id != *status->deviceID)) {
        throw NativeException(NativeError::busy);
    }
    // Retiring has two halves: the wait here and the function it yields, which may be empty. That
    // function runs after the tunnel's disconnect has ended, whether it succeeded or failed.
    auto retiring = guards(coordinator).retireRecovery();
    std::function<void()> stopGuard = co_await std::move(retiring);
    if (status && status->deviceID) {
        std::exception_ptr failure;
        try {
            auto stopping = coordinator.network->disconnect();
            co_await std::move(stopping);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            if (stopGuard) stopGuard();
            std::rethrow_exception(failure);
        }
    }
    // The counters are cleared on success alone; a failed disconnect has thrown above and leaves
    // the figures of the tunnel that may still be up.
    coordinator.state.statisticsAvailable = false;
    coordinator.state.receivedBytes = 0;
    coordinator.state.sentBytes = 0;
    if (stopGuard) stopGuard();
}

// ---- devices

asio::awaitable<void> AppConnection::applyDevices(AppCoordinator& coordinator,
                                                  std::vector<Dornick::Components::Schemas::Device> devices) {
    using Device = Dornick::Components::Schemas::Device;
    coordinator_ = &coordinator;
    std::vector<HostState::DeviceView> views;
    views.reserve(devices.size());
    for (const auto& device : devices) {
        HostState::DeviceView view;
        view.id = device.id;
        view.name = device.name;
        // Two texts come out of this: a status other than revoked is shown as active.
        view.status = device.status == Device::statusPayload::revoked ? "revoked" : "active";
        view.enforcement = std::string(api::rawValue(device.enforcement));
        // The IDs are compared as parsed UUIDs, not as text. An ID that does not parse, or a
        // coordinator without an identity, means that the device is not the current one.
        const auto parsed = platform::UUID::fromString(device.id);
        view.current = coordinator.identity && parsed && *parsed == coordinator.identity->id;
        view.lastHandshakeAt = device.lastHandshakeAt;
        views.push_back(std::move(view));
    }
    // A copy goes into the state and the loop below walks the local list, because state.devices
    // may change during its waits.
    coordinator.state.devices = views;
    for (const auto& view : views) {
        // Just this device's own entry can lead to a disconnect; other revoked devices are merely
        // listed.
        if (!view.current || !vpn_client_device_requires_disconnect(view.status.c_str())) continue;
        coordinator.preferences.desiredConnected = false;
        coordinator.preferences.resumeAfterUpdate.reset();
        coordinator.savePreferences();
        if (coordinator.credential) {
            const auto userID = coordinator.credential->userID;
            std::exception_ptr failure;
            try {
                // The profile record must go, or connectTunnel could fall back to it later; if it
                // cannot be removed, the call ends with keychainUnavailable. The VLESS record is
                // read just alongside a chosen profile, so its removal may fail quietly.
                auto removing = removeRecord(coordinator, CredentialVault::profileAccount(userID));
                co_await std::move(removing);
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) throw NativeException(NativeError::keychainUnavailable);
            try {
                auto removing = removeRecord(coordinator, CredentialVault::vlessAccount(userID));
                co_await std::move(removing);
            } catch (...) {}
        }
        auto releasing = coordinator.disconnectReleasingProtection();
        co_await std::move(releasing);
        // Set after the release, so that nothing the disconnect does to the error hides the reason
        // from the user.
        coordinator.state.error = "device_revoked";
        coordinator.updatePhase();
        break;
    }
}

// ---- kill switch

asio::awaitable<void> AppConnection::enableKillSwitch(AppCoordinator& coordinator) {
    coordinator_ = &coordinator;
    // The preference is switched on at the very end. A failure to install the filter's
    // configuration or to obtain a profile leaves the kill switch preference as it was.
    auto& guard = guards(coordinator);
    auto installing = guard.installFilterConfiguration();
    co_await std::move(installing);
    try {
        auto recovery = guard.installRecovery();
        co_await std::move(recovery);
    } catch (...) {
        // The recovery guard is a convenience; the kill switch works without it.
    }
    // Without a signed-in account there is no profile to prepare, and the kill switch can still be
    // turned on.
    if (coordinator.credential && coordinator.identity && coordinator.api) {
        const Credential credential = *coordinator.credential;
        const DeviceIdentity identity = *coordinator.identity;
        const auto api = coordinator.api;
        auto reading = guard.isFilterEnabled();
        const bool enabled = co_await std::move(reading);
        // While traffic still flows, a usable profile is put in the cache, because connectTunnel
        // looks there first once the kill switch is on.
        if (!enabled) {
            auto loading = loadRecord<TunnelProfile>(coordinator, CredentialVault::profileAccount(credential.userID));
            auto cached = co_await std::move(loading);
            bool usable = false;
            if (cached && cached->deviceID == identity.id) {
                try {
                    // Here the lease must still be valid, hence true: the service can be reached
                    // now, so an expired profile is replaced and not accepted.
                    cached->validate(std::chrono::system_clock::time_point(options_.wallClock->now()), true);
                    usable = true;
                } catch (const Brisko::TunnelProfileException&) {}
            }
            if (!usable) {
                // The result is dropped because the stored record is what matters; fetchProfile
                // returns after it has been written.
                auto fetching = fetchProfile(coordinator, api, credential, identity);
                (void)co_await std::move(fetching);
            }
        }
    }
    coordinator.preferences.killSwitch = true;
    coordinator.savePreferences();
}

// ---- session and browser sign-in

std::shared_ptr<AuthSession> AppConnection::authSession(AppCoordinator& coordinator) {
    coordinator_ = &coordinator;
    // Made on first use and kept on the coordinator, so the callers share one session. To start
    // anew, the coordinator's pointer has to be emptied first.
    if (!coordinator.session) {
        AuthSession::Options settings{Brisko::Brand::accountOrigin(), makeServiceTransport(), vaultOf(coordinator),
                                      options_.wallClock};
        coordinator.session =
            std::make_shared<AuthSession>(coordinator.runtime(), coordinator.keychain(), std::move(settings));
    }
    return coordinator.session;
}

asio::awaitable<void> AppConnection::clearSession() {
    // Before an entry point has noted the coordinator, or before a session was made, there is
    // nothing to clear.
    if (!coordinator_ || !coordinator_->session) co_return;
    // The local pointer keeps the session alive through the wait, even if the coordinator lets go
    // of it meanwhile.
    auto session = coordinator_->session;
    auto clearing = session->clear();
    co_await std::move(clearing);
}

asio::awaitable<void> AppConnection::reopenSignIn() {
    // Does nothing when no sign-in was begun; unlike login(), it does not create one.
    if (login_) login_->reopen();
    co_return;
}

asio::awaitable<SignInCode> AppConnection::browserSignIn(AppCoordinator& coordinator, bool selectAccount) {
    auto& web = login(coordinator);
    const auto anchor = web.windows().anchor();
    // The browser sign-in needs a window to attach to. Without one it ends as busy before the
    // phase changes, so the host does not show a sign-in that never began.
    if (!anchor) throw NativeException(NativeError::busy);
    coordinator.state.phase = HostPhase::signingIn;
    auto waiting = web.signIn(anchor, selectAccount);
    auto result = co_await std::move(waiting);
    co_return SignInCode{std::move(result.code), std::move(result.verifier)};
}

asio::awaitable<DeviceIdentity> AppConnection::deviceIdentity(AppCoordinator& coordinator, std::int64_t userID) {
    // Uses the vault without the records' keychain, and runs on the serial worker like the other
    // keychain calls.
    auto job = [vault = vaultOf(coordinator), userID]() { return vault.deviceIdentity(userID); };
    auto reading = coordinator.keychain().run(std::move(job));
    co_return co_await std::move(reading);
}

void AppConnection::receiveURL(AppCoordinator& coordinator, const std::string& url) {
    // login() creates the WebLogin if there is none, so a URL that arrives before a sign-in was
    // started still has a receiver.
    login(coordinator).receiveURL(url);
}

}  // namespace Morvik
