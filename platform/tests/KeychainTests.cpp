/*
 * Checks platform::Keychain against the real Secret Service of the session: storing, replacing,
 * removing, naming a collection, and its answers when a collection or the whole service is absent.
 * The fixture gives each test a random service name and skips where no session bus is set. Two
 * tests start this binary again through runChild, and an environment variable tells the child
 * which branch of the same test body to take. The parent then judges the child by its exit status.
 */
#include "platform/Keychain.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/UUID.h"

extern char** environ;

namespace {

using platform::Keychain;
using Status = Keychain::Status;

// Runs this test binary again with one test selected and extra variables
// set, so a test can start with a process whose Secret Service connection
// was never made. Returns the child's exit status, or its pid when not
// waiting for it.
int runChild(const std::string& filter, const std::vector<std::string>& extra, bool wait = true) {
    // The extra variables go in first, and an inherited entry of the same name is dropped, so the
    // child sees one value per name: an extra "HOME=/tmp/x" displaces an inherited "HOME=/root".
    std::vector<std::string> variables = extra;
    for (char** at = environ; *at; ++at) {
        std::string entry(*at);
        bool replaced = false;
        for (const auto& mine : extra) replaced |= entry.substr(0, entry.find('=')) == mine.substr(0, mine.find('='));
        if (!replaced) variables.push_back(entry);
    }
    // These pointers reach into the strings of `variables`, which must not grow or change from
    // here until the spawn.
    std::vector<char*> envp;
    for (auto& entry : variables) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string argument = "--gtest_filter=" + filter;
    char* argv[] = {self.data(), argument.data(), nullptr};
    pid_t child = 0;
    if (::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
    // The caller now owns the child and has to reap it with waitpid.
    if (!wait) return child;
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by a signal gives -1, so a crash can't pass for exit status 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct KeychainTest : ::testing::Test {
    // A service of this test's own: tests share one keyring while they run.
    std::string service = "com.velkovpn.test." + platform::UUID::random().toString();
    Keychain keychain{std::nullopt, "VelkoVPN credentials"};

    // A skip here keeps the test body from running, but gtest still calls TearDown, which
    // therefore repeats the check.
    void SetUp() override {
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no D-Bus session with a keyring";
    }
    // Runs after a failed ASSERT too, since that only leaves the test body. It clears `service`
    // alone; names derived from it are left to the tests that use them.
    void TearDown() override {
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) keychain.removeAll(service);
    }
};

TEST_F(KeychainTest, StoresBinarySecretsReplacesAndRemovesThem) {
    EXPECT_EQ(keychain.read(service, "a").status, Status::notFound);
    EXPECT_EQ(keychain.remove(service, "a").status, Status::notFound);
    // The zero bytes would cut the secret short if it were handled as a C string, and 0xff is not
    // valid UTF-8.
    const std::vector<std::uint8_t> secret = {0, 1, 0xff, 0, '{', '"'};
    // The streamed second write runs only when the first one failed, to fetch its detail.
    ASSERT_EQ(keychain.write(service, "a", secret).status, Status::found)
        << keychain.write(service, "a", secret).detail;
    auto read = keychain.read(service, "a");
    ASSERT_EQ(read.status, Status::found);
    EXPECT_EQ(read.secret, secret);
    ASSERT_EQ(keychain.write(service, "a", {'n', 'e', 'w'}).status, Status::found);
    EXPECT_EQ(keychain.read(service, "a").secret, (std::vector<std::uint8_t>{'n', 'e', 'w'}));
    // One item per service and account, also after a replacement.
    EXPECT_EQ(keychain.remove(service, "a").status, Status::found);
    EXPECT_EQ(keychain.read(service, "a").status, Status::notFound);
    // An empty secret is still an item: found with no bytes, as distinct from notFound.
    ASSERT_EQ(keychain.write(service, "empty", {}).status, Status::found);
    auto empty = keychain.read(service, "empty");
    EXPECT_EQ(empty.status, Status::found);
    EXPECT_TRUE(empty.secret.empty());
}

TEST_F(KeychainTest, RemoveAllClearsOneServiceOnly) {
    // Begins with the whole of `service`, so a removeAll that matched by prefix would take this
    // one as well.
    std::string other = service + ".other";
    for (const char* account : {"session", "device:1", "device:-7", "profile:1"}) {
        ASSERT_EQ(keychain.write(service, account, {1}).status, Status::found);
    }
    ASSERT_EQ(keychain.write(other, "session", {2}).status, Status::found);
    // An account is matched whole, not as a prefix.
    EXPECT_EQ(keychain.read(service, "device:").status, Status::notFound);
    EXPECT_EQ(keychain.removeAll(service).status, Status::found);
    for (const char* account : {"session", "device:1", "device:-7", "profile:1"}) {
        EXPECT_EQ(keychain.read(service, account).status, Status::notFound) << account;
    }
    EXPECT_EQ(keychain.read(other, "session").secret, std::vector<std::uint8_t>{2});
    EXPECT_EQ(keychain.removeAll(service).status, Status::notFound);
    keychain.removeAll(other);
}

TEST_F(KeychainTest, AMissingCollectionIsAFailure) {
    for (const char* name : {"velko-missing", "/org/freedesktop/secrets/collection/velko_missing"}) {
        Keychain missing{std::string(name), "x"};
        EXPECT_EQ(missing.read(service, "a").status, Status::failure) << name;
        EXPECT_EQ(missing.write(service, "a", {1}).status, Status::failure) << name;
        EXPECT_EQ(missing.removeAll(service).status, Status::failure) << name;
    }
    // The fixture's keychain still gets notFound, so the failures above come from the missing
    // collection and not from an unreachable service.
    EXPECT_EQ(keychain.read(service, "a").status, Status::notFound);
}

TEST_F(KeychainTest, AnObjectPathNamesTheCollectionItIs) {
    GError* error = nullptr;
    SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_TRUE(secrets) << error->message;
    SecretCollection* collection =
        secret_collection_for_alias_sync(secrets, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    // libsecret can return null without an error when the alias points to no collection, so
    // `error` may be null here.
    ASSERT_TRUE(collection) << (error ? error->message : "no default collection");
    // The proxy owns the path, so it is copied before the proxy is released.
    std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection));
    g_object_unref(collection);
    g_object_unref(secrets);

    // Written through the fixture's keychain and read through the path: the byte 7 comes back only
    // if both reach the same collection.
    ASSERT_EQ(keychain.write(service, "a", {7}).status, Status::found);
    Keychain byPath{path, "x"};
    EXPECT_EQ(byPath.read(service, "a").secret, std::vector<std::uint8_t>{7});
}

// Another client of the same keyring adds and deletes items of its own
// while fresh processes open the keyring: their calls must not fail.
TEST_F(KeychainTest, AnotherClientChangingTheCollectionNeverFailsOurCalls) {
    if (const char* noise = std::getenv("VELKO_KEYCHAIN_NOISE")) {
        // Runs until the test stops it.
        Keychain other;
        // Never returns, so this child leaves no exit status of its own; the parent kills it once
        // the callers are done.
        for (;;) {
            for (int item = 0; item < 4; ++item) other.write(noise, std::to_string(item), {1});
            other.removeAll(noise);
        }
    }
    if (const char* mine = std::getenv("VELKO_KEYCHAIN_CALLER")) {
        Keychain fresh;
        // Each round stores a different byte, 0 to 9, so a read that returned the previous round's
        // value would fail.
        for (std::uint8_t round = 0; round < 10; ++round) {
            EXPECT_EQ(fresh.write(mine, "a", {round}).status, Status::found);
            EXPECT_EQ(fresh.read(mine, "a").secret, std::vector<std::uint8_t>{round});
        }
        fresh.removeAll(mine);
        // Returning here keeps a caller from starting children of its own.
        return;
    }
    // Must stay equal to this test's suite and name, or the children would select no test.
    const std::string self = "KeychainTest.AnotherClientChangingTheCollectionNeverFailsOurCalls";
    const std::string noise = service + ".noise";
    std::vector<pid_t> noisy;
    for (int client = 0; client < 3; ++client) {
        noisy.push_back(runChild(self, {"VELKO_KEYCHAIN_NOISE=" + noise + "." + std::to_string(client)}, false));
        ASSERT_GT(noisy.back(), 0);
    }
    // Start the callers once the other client's items come and go.
    while (keychain.read(noise + ".0", "3").status != Status::found) ::usleep(10'000);
    std::vector<pid_t> callers;
    // Every caller has its own service name, so the 24 running together share the collection but
    // never each other's items.
    for (int caller = 0; caller < 24; ++caller) {
        callers.push_back(runChild(self, {"VELKO_KEYCHAIN_CALLER=" + service + "." + std::to_string(caller)}, false));
    }
    for (pid_t caller : callers) {
        int status = 0;
        ASSERT_EQ(::waitpid(caller, &status, 0), caller);
        // A failed expectation inside a caller reaches this process as a nonzero exit status.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "caller " << caller;
    }
    for (pid_t client : noisy) {
        ::kill(client, SIGKILL);
        ::waitpid(client, nullptr, 0);
    }
    // A killed client may leave items behind. They are removed only after it has been reaped, when
    // it can add no more.
    for (int client = 0; client < 3; ++client) keychain.removeAll(noise + "." + std::to_string(client));
}

// Doesn't use the fixture, so it runs on a machine without a session bus too.
TEST(KeychainWithoutService, EveryCallFailsAndNothingIsWrittenToFiles) {
    if (!std::getenv("VELKO_KEYCHAIN_CHILD")) {
        auto home = std::filesystem::temp_directory_path() / ("velko-keychain-" + platform::UUID::random().toString());
        std::filesystem::create_directories(home);
        int status = runChild("KeychainWithoutService.*", {"VELKO_KEYCHAIN_CHILD=1", "HOME=" + home.string(),
                                                           "XDG_DATA_HOME=" + (home / "data").string(),
                                                           "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"});
        EXPECT_EQ(status, 0);
        // Directories count as well as files: even an empty "data" folder made by the child would
        // fail the test.
        std::vector<std::string> made;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) made.push_back(entry.path());
        EXPECT_TRUE(made.empty()) << made.front();
        std::filesystem::remove_all(home);
        return;
    }
    // Only the child gets here, with a bus address where nothing listens.
    Keychain keychain;
    EXPECT_EQ(keychain.write("s", "a", {1}).status, Status::failure);
    EXPECT_EQ(keychain.read("s", "a").status, Status::failure);
    EXPECT_EQ(keychain.remove("s", "a").status, Status::failure);
    EXPECT_EQ(keychain.removeAll("s").status, Status::failure);
}

}  // namespace
