#include "Morvik/UserUninstall.h"

#include <gtest/gtest.h>

#include <fstream>

#include "Brisko/SignInAttempt.h"
#include "Morvik/ControlAPI.h"
#include "Morvik/NativeError.h"
#include "Morvik/ServiceTransport.h"
#include "Morvik/tests/ServicesProcess.h"
#include "Morvik/tests/SessionFixture.h"
#include "platform/LoginItem.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

struct Uninstall : morvik_testing::SessionFixture {
    platform::testing::TempFolder home;
    std::unique_ptr<morvik_testing::ServicesProcess> process;
    Json ready;
    std::shared_ptr<api::CurlTransport> transport;

    void SetUp() override {
        // Without a session bus there is no keyring to store credentials in, so the case is
        // skipped.
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no D-Bus session with a keyring";
        ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
        process = std::make_unique<morvik_testing::ServicesProcess>(home / "services-state");
        auto document = process->awaitReady();
        ASSERT_TRUE(document);
        ready = *document;
        transport = std::make_shared<api::CurlTransport>(
            api::CurlTransport::Settings{.caCertificatesPem = platform::readFile(ready["caFile"].get<std::string>())});
        session = std::make_unique<Morvik::AuthSession>(
            runtime, keychain,
            Morvik::AuthSession::Options{ready["accountOrigin"].get<std::string>(), transport, vault(), clock});
        clock->set(std::chrono::system_clock::now().time_since_epoch());
    }

    Morvik::UninstallSettings settings() {
        // The local copy lets the lambda hold the transport itself; naming the member there would
        // capture the fixture's `this` instead.
        auto shared = transport;
        return {home.path(), ready["accountOrigin"], ready["serviceOrigin"],
                [shared] { return std::shared_ptr<const api::ClientTransport>(shared); }, vault()};
    }

    // Signs in through the stand-in and registers this device, as the app would have.
    platform::UUID signInAndRegister() {
        // One attempt object serves the whole sign-in: it builds the authorize URL, reads the code
        // from the redirect's Location header and supplies the verifier that belongs to that code.
        // The transport takes origin and path separately, so the origin's length is cut off the
        // front of the URL.
        Brisko::LoginAttempt attempt(false);
        const std::string origin = ready["accountOrigin"];
        auto url = attempt.authorizeURL(origin);
        auto answer = transport->send({.method = api::Method::get, .path = url.substr(origin.size())}, std::nullopt,
                                      origin, "getOidcAuthorize");
        auto code = attempt.code(answer.response.headers.value("Location").value_or(""));
        auto verifier = attempt.verifier();
        auto credential = value<Morvik::Credential>([&] { return session->signIn(code, verifier); });
        auto identity = vault().deviceIdentity(credential.userID);
        Morvik::ControlAPI api(runtime, credential.userID, *session, ready["serviceOrigin"], transport, clock);
        // run answers the coroutine's exception, so a null result means the registration
        // succeeded.
        EXPECT_FALSE(run([&]() -> asio::awaitable<void> {
            (void)co_await api.registerDevice(identity.id, identity.publicKeyBase64(), "Test Mac");
        }));
        return identity.id;
    }

    void layOutUserData() {
        for (const auto& relative : Morvik::uninstallLibraryPaths()) {
            std::filesystem::create_directories(home / "Library" / relative / "inner");
            std::ofstream(home / "Library" / relative / "inner" / "file") << "x";
        }
        std::filesystem::create_directories(home / "Library/Preferences");
        std::ofstream(home / "Library/Preferences/com.velkovpn.desktop.json") << "{}";
        // Another app's cache folder, beside ours, which the uninstall must not touch.
        std::filesystem::create_directories(home / "Library/Caches/com.other.app");
        platform::LoginItem::registerItem("/Applications/VelkoVPN.app/Contents/MacOS/Wrenfield");
    }

    std::vector<std::string> requests() {
        auto answer =
            transport->send({.method = api::Method::get,
                             .path = "/requests",
                             .headers = {{"Authorization", "Bearer " + ready["controlToken"].get<std::string>()}}},
                            std::nullopt, ready["controlURL"].get<std::string>(), "control");
        std::vector<std::string> out;
        auto document = Json::parse(answer.body.value_or("[]"));
        // The answer may be a bare array or an object with a "requests" array; with neither, the
        // list is empty.
        const Json& list = document.is_array() ? document : document.value("requests", Json::array());
        for (const auto& request : list) {
            if (request.value("origin", "") == "control") continue;
            out.push_back(request.value("method", "") + " " + request.value("path", ""));
        }
        return out;
    }
    bool contains(const std::vector<std::string>& list, const std::string& entry) {
        return std::find(list.begin(), list.end(), entry) != list.end();
    }
    // Null when the release succeeded, otherwise the exception it ended with.
    std::exception_ptr release() {
        return run([&]() -> asio::awaitable<void> {
            co_await Morvik::releaseAccountForUninstall(runtime, keychain, settings());
        });
    }
};

TEST_F(Uninstall, ReleasesTheDeviceAndTheSessionThenRemovesTheUsersData) {
    auto device = signInAndRegister();
    layOutUserData();
    // Checked beforehand, as notRegistered after the release proves a removal only if the item was
    // there.
    ASSERT_EQ(platform::LoginItem::status(), platform::LoginItem::Status::enabled);
    // A fresh session as the release makes it: nothing in memory.
    session.reset();
    EXPECT_FALSE(release());
    auto seen = requests();
    EXPECT_TRUE(contains(seen, "POST /client/revoke"));
    EXPECT_TRUE(contains(seen, "POST /oidc/revoke"));
    EXPECT_EQ(platform::LoginItem::status(), platform::LoginItem::Status::notRegistered);
    EXPECT_FALSE(vaultSession());
    EXPECT_FALSE(vault().load<Morvik::DeviceIdentity>(Morvik::CredentialVault::deviceAccount(42)));
    for (const auto& relative : Morvik::uninstallLibraryPaths())
        EXPECT_FALSE(std::filesystem::exists(home / "Library" / relative)) << relative;
    EXPECT_FALSE(std::filesystem::exists(home / "Library/Preferences/com.velkovpn.desktop.json"));
    // Folders are removed by their exact path, so the rest of Caches survives.
    EXPECT_TRUE(std::filesystem::exists(home / "Library/Caches/com.other.app"));
    (void)device;
}

TEST_F(Uninstall, WithNoStoredSessionNothingIsSentAndTheDataStillGoes) {
    layOutUserData();
    // Only some folders exist: the missing ones are passed over.
    std::filesystem::remove_all(home / "Library/WebKit");
    // Nobody signed in, so the vault holds no session to revoke, and a missing folder does not
    // count as a failure.
    EXPECT_FALSE(release());
    EXPECT_TRUE(requests().empty());
    for (const auto& relative : Morvik::uninstallLibraryPaths())
        EXPECT_FALSE(std::filesystem::exists(home / "Library" / relative)) << relative;
}

TEST_F(Uninstall, ALoginItemThatCannotBeRemovedKeepsTheAccountAndTheData) {
    (void)signInAndRegister();
    layOutUserData();
    // Something that is not our entry sits where the entry belongs.
    std::filesystem::remove(platform::LoginItem::entryPath());
    // The "foreign" folder keeps the entry path from being empty, so removing it as a single entry
    // fails.
    std::filesystem::create_directories(platform::LoginItem::entryPath() / "foreign");
    session.reset();
    auto failure = release();
    // This has to be fatal: rethrowing a null exception pointer is undefined behavior.
    ASSERT_TRUE(failure);
    EXPECT_THROW(std::rethrow_exception(failure), std::system_error);
    // The stored session and the absent revoke request show that the release stopped before it
    // reached the account, so a later attempt can still sign out properly.
    EXPECT_TRUE(vaultSession());
    EXPECT_FALSE(contains(requests(), "POST /client/revoke"));
    EXPECT_TRUE(std::filesystem::exists(home / "Library/Application Support/com.velkovpn.desktop"));
}

}  // namespace
