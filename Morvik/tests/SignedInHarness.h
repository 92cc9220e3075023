/*
 * Puts a coordinator past sign-in without going through one: after the first request it stores a
 * credential and then sets the session, credential, identity and API on the coordinator directly.
 * The server's handler runs on another thread and shares the answers and delays with the test
 * under one mutex, so both can be changed while requests come in. A path without an answer gets a
 * 404. Tests are skipped when there is no D-Bus session to hold a keyring.
 */
#pragma once
// The coordinator harness with a signed-in user: a real AuthSession and
// ControlAPI of user 42 on the real keyring (a service name of the test's
// own) against a loopback VPN service whose answers the test sets per path.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "Morvik/AuthSession.h"
#include "Morvik/ControlAPI.h"
#include "Morvik/CredentialVault.h"
#include "Morvik/KeychainWorker.h"
#include "Morvik/tests/CoordinatorHarness.h"
#include "api/runtime/testing/TestServer.h"
#include "platform/Keychain.h"
#include "platform/UUID.h"

namespace Morvik::testing {

inline const std::string thisDeviceText = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
inline const std::string otherDeviceText = "0e5a5d7c-1111-4222-8333-944455556666";

// The lease end lies far beyond the credential's expiry in wireSignedIn, 1'800'003'600, so the
// device's lease outlasts the session.
inline nlohmann::json deviceJson(const std::string& id, const std::string& name = "Mac",
                                 const std::string& status = "active") {
    return {{"id", id},
            {"subject", "42"},
            {"name", name},
            {"status", status},
            {"enforcement", "applied"},
            {"createdAt", 1},
            {"leaseExpiresAt", 2'000'000'000},
            {"receivedBytes", 0},
            {"sentBytes", 0}};
}

inline nlohmann::json accountJson(const std::string& access) {
    return {{"subject", "42"}, {"access", access}, {"role", "user"}, {"deviceLimit", 3}, {"deviceCount", 1}};
}

class SignedInHarness : public CoordinatorHarness {
protected:
    void SetUp() override {
        CoordinatorHarness::SetUp();
        // A skip returns only from the function it is in, so each derived SetUp has to ask again
        // before it goes on.
        if (IsSkipped()) return;
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no D-Bus session with a keyring";
        // Copies the delay, answer and hook under the lock and lets go of it before calling the
        // hook or sleeping. Holding it would make answer() on the test's thread wait out the
        // delay, and a hook that calls answer() would block itself.
        server.respondWith([this](const api::testing::RecordedRequest& request) {
            std::unique_lock guard(lock);
            // For a path without a delay this enters a zero into the map, so even the lookup is a
            // write and needs the lock.
            const auto delay = delays[request.path];
            auto found = answers.find(request.path);
            api::testing::CannedResponse response =
                found != answers.end() ? found->second
                                       : api::testing::CannedResponse{.status = 404, .body = R"({"code":"not_found"})"};
            auto hook = onRequest;
            guard.unlock();
            if (hook) hook(request.path);
            if (delay.count() > 0) {
                std::this_thread::sleep_for(delay);
                ++delayedAnswers;
            }
            return response;
        });
        // An active account and a list with this device in it. A test changes either by calling
        // answer again, which replaces the entry for the path.
        answer("/client/account", 200, accountJson("active").dump());
        answer("/client/devices", 200, nlohmann::json::array({deviceJson(thisDeviceText)}).dump());
    }
    void TearDown() override {
        // TearDown also runs after a skipped SetUp, so the keyring is touched only if there is a
        // bus. The service name is random per test, so no other test's entries are removed.
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) platform::Keychain().removeAll(service);
        CoordinatorHarness::TearDown();
    }

    void wireSignedIn() {
        wire([this](AppCoordinator::Wiring& wiring) { wiring.vaultService = service; });
        requestJson({{"operation", "status"}});
        auto& c = coordinator();
        Credential stored{42, "tester", "access-1", "refresh-1", Credential::fromUnix(1'800'000'000 + 3600)};
        // Saved before the session is made, under the same service name, so that the session's
        // vault holds this credential from the start.
        CredentialVault(std::nullopt, service).save(stored, CredentialVault::sessionAccount);
        session = std::make_shared<AuthSession>(
            c.runtime(), c.keychain(),
            AuthSession::Options{sessionURL.empty() ? server.baseURL() : sessionURL, server.transport(),
                                 CredentialVault(std::nullopt, service), wallClock});
        c.session = session;
        c.credential = stored;
        c.state.username = stored.username;
        c.identity = DeviceIdentity{*platform::UUID::fromString(thisDeviceText), std::vector<std::uint8_t>(32, 7)};
        // Made last, as it is given the session by dereferencing the pointer set above.
        c.api =
            std::make_shared<ControlAPI>(c.runtime(), 42, *session, server.baseURL(), server.transport(), wallClock);
    }

    void answer(const std::string& path, int status, const std::string& body) {
        std::lock_guard guard(lock);
        answers[path] = {.status = status, .body = body};
    }
    void delay(const std::string& path, std::chrono::milliseconds length) {
        std::lock_guard guard(lock);
        delays[path] = length;
    }
    // Method and path joined by a space, such as "GET /client/account".
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& request : server.requests()) out.push_back(request.method + " " + request.path);
        return out;
    }

    api::testing::TestServer server;
    std::string service = "com.velkovpn.test." + platform::UUID::random().toString();
    // The account service's origin, when not the test server's.
    std::string sessionURL;
    std::shared_ptr<AuthSession> session;
    std::mutex lock;
    std::map<std::string, api::testing::CannedResponse> answers;
    std::map<std::string, std::chrono::milliseconds> delays;
    // Called on the server's thread before each answer; set before the
    // first request.
    std::function<void(const std::string& path)> onRequest;
    // Delayed answers handed back so far.
    std::atomic<int> delayedAnswers{0};
};

}  // namespace Morvik::testing
