/*
 * Tests call the session through value or run, which wrap a coroutine in a task, turn the loop
 * until it ends and hand back its result or failure. Each call of vault makes a new object, but
 * with the one random service name of the test, so storeCredential, vaultSession and the session
 * work on the same entries. Time comes from a manual clock that starts at testNow, and stored
 * expiries are counted from that same constant. LogReader stands apart and reads the shared
 * diagnostic log back as JSON.
 */
#pragma once
// A main loop, the host runtime, the keychain worker and an AuthSession on
// the real keyring (a service name of the test's own) against a loopback
// test server, with helpers that run a coroutine to its end.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Brisko/DiagnosticLog.h"
#include "Brisko/tests/DiagnosticTestSupport.h"
#include "Morvik/AuthSession.h"
#include "Morvik/Credential.h"
#include "Morvik/CredentialVault.h"
#include "Morvik/KeychainWorker.h"
#include "Morvik/Runtime.h"
#include "api/runtime/testing/TestServer.h"
#include "platform/Clock.h"
#include "platform/Keychain.h"
#include "platform/UUID.h"
#include "platform/tests/TempFolder.h"

namespace morvik_testing {

// Seconds since the Unix epoch, used for both the clock's start and stored expiries, so the real
// time plays no part.
inline const std::int64_t testNow = 1'800'000'000;

inline std::string tokenBody(const std::string& access, const std::string& refresh, double expiresIn = 3600,
                             const std::string& type = "Bearer") {
    nlohmann::json body = {{"access_token", access},
                           {"token_type", type},
                           {"expires_in", expiresIn},
                           {"scope", "openid profile offline_access"}};
    // An empty refresh leaves the key out altogether, which is a different answer from one with an
    // empty token.
    if (!refresh.empty()) body["refresh_token"] = refresh;
    return body.dump();
}

inline std::string userBody(std::int64_t id = 42, const std::string& name = "tester") {
    return nlohmann::json{{"id", id},
                          {"username", name},
                          {"image", ""},
                          {"telegram", ""},
                          {"email_login_available", false},
                          {"google_email_verified", false},
                          {"has_apple", false},
                          {"role", "user"},
                          {"is_admin", false},
                          {"created_at", 1.0},
                          {"updated_at", 1.0}}
        .dump();
}

struct SessionFixture : ::testing::Test {
    platform::MainQueueLoop loop;
    Morvik::Runtime runtime{loop.queue()};
    Morvik::KeychainWorker keychain;
    api::testing::TestServer server;
    // A random part for each test keeps entries of parallel or broken-off runs apart.
    std::string service = "com.velkovpn.test." + platform::UUID::random().toString();
    std::shared_ptr<platform::ManualClock> clock =
        std::make_shared<platform::ManualClock>(std::chrono::seconds(testNow));
    // Declared last, so it is destroyed before the runtime and the keychain worker it was built
    // with.
    std::unique_ptr<Morvik::AuthSession> session;

    void SetUp() override {
        // The skip returns from SetUp with session still null, and the test body is then not run.
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no D-Bus session with a keyring";
        session = std::make_unique<Morvik::AuthSession>(
            runtime, keychain, Morvik::AuthSession::Options{server.baseURL(), server.transport(), vault(), clock});
    }
    void TearDown() override {
        // TearDown runs after a skip too: reset does nothing on null, and the same variable keeps
        // the keyring untouched. The session goes first, before its entries are removed.
        session.reset();
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) platform::Keychain().removeAll(service);
    }

    Morvik::CredentialVault vault() const { return Morvik::CredentialVault(std::nullopt, service); }

    // Runs the bodies as tasks until all have ended; the failure of each.
    std::vector<std::exception_ptr> runAll(std::vector<Morvik::Task::Body> bodies,
                                           std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::vector<Morvik::Task> tasks;
        // All bodies are queued before the loop turns, so they overlap at their waits and do not
        // run one after another.
        for (auto& body : bodies) tasks.push_back(runtime.spawn(std::move(body)));
        bool ended = loop.runUntil(
            [&] {
                for (auto& task : tasks)
                    if (!task.ended()) return false;
                return true;
            },
            limit);
        // An EXPECT, because ASSERT cannot be used in a function that returns a value. The
        // failures follow the order of the bodies, with an empty entry for a success.
        EXPECT_TRUE(ended) << "a task did not end";
        std::vector<std::exception_ptr> failures;
        for (auto& task : tasks) failures.push_back(task.failure());
        return failures;
    }
    std::exception_ptr run(Morvik::Task::Body body) { return runAll({std::move(body)}).front(); }

    // Lets plain test code call a coroutine as if it were synchronous: its result is returned and
    // its exception is thrown from here.
    template <typename T>
    T value(std::function<asio::awaitable<T>()> call) {
        // Optional, so T needs no default constructor. It stays empty when the call throws, which
        // is why the failure is rethrown before it is read.
        std::optional<T> out;
        auto failure = run([&]() -> asio::awaitable<void> { out.emplace(co_await call()); });
        if (failure) std::rethrow_exception(failure);
        return std::move(*out);
    }

    // Writes to the vault without going through the session. The expiry counts from testNow: 60
    // gives 1800000060, and a negative number gives one already past at the clock's start. The
    // name and the default id are those of userBody.
    Morvik::Credential storeCredential(double expiresInSeconds, std::string access = "access-1",
                                       std::string refresh = "refresh-1", std::int64_t userID = 42) {
        Morvik::Credential credential{userID, "tester", std::move(access), std::move(refresh),
                                      Morvik::Credential::fromUnix(double(testNow) + expiresInSeconds)};
        vault().save(credential, Morvik::CredentialVault::sessionAccount);
        return credential;
    }
    std::optional<Morvik::Credential> vaultSession() const {
        return vault().load<Morvik::Credential>(Morvik::CredentialVault::sessionAccount);
    }

    std::string token(std::int64_t userID, std::optional<std::string> rejecting = std::nullopt) {
        return value<std::string>([&] { return session->validCredential(userID, rejecting); });
    }
};

// The records of this process's diagnostic log, started in a folder of the
// test's own and stopped with it.
struct LogReader {
    platform::testing::TempFolder folder;
    // Declared after the folder it writes in, so the log is stopped before the folder goes.
    Brisko::testing::SharedLogForTest log{folder / "logs", "client"};
    std::vector<nlohmann::json> records(const std::string& event) {
        // Flushed first, so that the snapshot holds what was logged up to this call.
        Brisko::DiagnosticLog::shared().flush();
        std::vector<nlohmann::json> out;
        std::istringstream lines(Brisko::DiagnosticLog::shared().snapshot().jsonl);
        for (std::string line; std::getline(lines, line);) {
            // With false as the third argument a malformed line gives a discarded value and no
            // exception, and is left out. A record without an event reads as an empty string.
            auto record = nlohmann::json::parse(line, nullptr, false);
            if (!record.is_discarded() && record.value("event", "") == event) out.push_back(record);
        }
        return out;
    }
    std::string text() {
        Brisko::DiagnosticLog::shared().flush();
        return Brisko::DiagnosticLog::shared().snapshot().jsonl;
    }
};

}  // namespace morvik_testing
