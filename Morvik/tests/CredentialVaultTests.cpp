/*
 * Checks how records travel between a credential vault and the keyring behind it: typed values are
 * saved and loaded through the vault, while a second, direct keychain handle reads or plants the
 * raw JSON text. The fixture gives each test its own random service name, which keeps tests apart
 * and lets clean-up remove a whole service at once. Its tests are skipped when the environment
 * names no D-Bus session. The last test needs no session: it starts this same executable again
 * with a dead bus address and expects each vault operation there to fail the same way.
 */
#include "Morvik/CredentialVault.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Brisko/TunnelProfile.h"
#include "Brisko/tests/TunnelFixtures.h"
#include "Morvik/Credential.h"
#include "Morvik/KeychainWorker.h"
#include "Morvik/NativeError.h"
#include "platform/Curve25519.h"
#include "platform/UUID.h"

// POSIX leaves it to the program to declare this variable; runChild reads it.
extern char** environ;

namespace {

using Morvik::Credential;
using Morvik::CredentialVault;
using Morvik::DeviceIdentity;

// True only if the call throws a NativeException carrying this error. A call that returns normally
// gives false, and an exception of another type passes through and fails the test.
bool keychainUnavailable(const std::function<void()>& call) {
    try {
        call();
    } catch (const Morvik::NativeException& e) {
        return e.error() == Morvik::NativeError::keychainUnavailable;
    }
    return false;
}

// Members are initialised in the order declared, so service must stay above vault, whose
// constructor takes it.
struct Vault : ::testing::Test {
    std::string service = "com.velkovpn.test." + platform::UUID::random().toString();
    CredentialVault vault{std::nullopt, service};
    platform::Keychain keychain;

    void SetUp() override {
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no D-Bus session with a keyring";
    }
    // GoogleTest runs TearDown even when SetUp skipped the test, so the session check is repeated
    // before the keyring is touched.
    void TearDown() override {
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) keychain.removeAll(service);
    }
    std::string stored(const std::string& account) {
        auto bytes = keychain.read(service, account).secret;
        return std::string(bytes.begin(), bytes.end());
    }
    // A failed ASSERT_EQ returns from this helper only, and the calling test carries on.
    void storeRaw(const std::string& account, const std::string& text) {
        ASSERT_EQ(keychain.write(service, account, std::vector<std::uint8_t>(text.begin(), text.end())).status,
                  platform::Keychain::Status::found);
    }
};

// Saved records are found by these names, so changing one would leave existing records out of
// reach.
TEST_F(Vault, TheProductServiceAndRecordNames) {
    EXPECT_EQ(CredentialVault().service(), "com.velkovpn.desktop.credentials");
    EXPECT_FALSE(CredentialVault().keychainPath());
    EXPECT_EQ(CredentialVault::deviceAccount(-7), "device:-7");
    EXPECT_EQ(CredentialVault::profileAccount(42), "profile:42");
    EXPECT_EQ(CredentialVault::vlessAccount(0), "vless:0");
}

TEST_F(Vault, RecordsLoadSaveReplaceAndDelete) {
    // With nothing stored, load gives an empty optional, and remove and deleteAll return without
    // throwing.
    EXPECT_FALSE(vault.load<Credential>("session"));
    vault.remove("session");
    vault.deleteAll();
    Credential credential{42, "ann", "access-1", "refresh-1", Credential::fromUnix(1709294400)};
    vault.save(credential, "session");
    // The stored number counts from 2001-01-01 UTC, not 1970: 1709294400 - 978307200 = 730987200.
    EXPECT_EQ(nlohmann::json::parse(stored("session"))["expiresAt"], 730987200);
    EXPECT_EQ(vault.load<Credential>("session"), credential);
    // A fraction round-trips exactly.
    credential.expiresAt = 730987200.123456789;
    credential.accessToken = "access-2";
    vault.save(credential, "session");
    auto loaded = vault.load<Credential>("session");
    ASSERT_TRUE(loaded);
    // Compared without a tolerance, so the stored text must keep enough digits to restore the same
    // value.
    EXPECT_EQ(loaded->expiresAt, credential.expiresAt);
    EXPECT_EQ(loaded->accessToken, "access-2");
    vault.remove("session");
    EXPECT_FALSE(vault.load<Credential>("session"));

    auto profile = Brisko::testing::validProfile();
    vault.save(profile, CredentialVault::profileAccount(42));
    EXPECT_EQ(vault.load<Brisko::TunnelProfile>(CredentialVault::profileAccount(42)), profile);
}

TEST_F(Vault, UndecodableRecordsFailWithTheirOwnErrorAndStayAsTheyAre) {
    const std::string noExpiry = R"({"userID":1,"username":"a","accessToken":"t","refreshToken":"r"})";
    storeRaw("session", noExpiry);
    EXPECT_THROW(vault.load<Credential>("session"), Brisko::DecodingError);
    // A failed load neither deletes nor rewrites the record.
    EXPECT_EQ(stored("session"), noExpiry);
    storeRaw("session", "not json");
    EXPECT_THROW(vault.load<Credential>("session"), Brisko::DecodingError);
    // Unknown members and escapes are fine.
    storeRaw("session",
             R"({"userID":1,"username":"\u0061\n","accessToken":"t","refreshToken":"r","expiresAt":1.5,"x":[]})");
    EXPECT_EQ(vault.load<Credential>("session")->username, "a\n");
}

TEST_F(Vault, DeviceIdentitiesAreMadeOncePerUserAndStoredKeysMustBeUsable) {
    auto first = vault.deviceIdentity(-7);
    EXPECT_EQ(first.privateKey.size(), 32u);
    // The first call made and stored the identity; this one has to return the stored one.
    EXPECT_EQ(vault.deviceIdentity(-7), first);
    auto json = nlohmann::json::parse(stored("device:-7"));
    EXPECT_EQ(json["id"], first.id.toString());
    // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes make 11 groups, so 44
    // characters.
    EXPECT_EQ(json["privateKey"].get<std::string>().size(), 44u);
    auto other = vault.deviceIdentity(8);
    EXPECT_NE(other.id, first.id);
    EXPECT_NE(other.privateKey, first.privateKey);
    EXPECT_EQ(first.publicKeyBase64().size(), 44u);

    // 31 bytes also encode to 44 characters, so the text's length does not give the short key
    // away. It is valid base64, and the error expected is the curve's, not a DecodingError.
    std::vector<std::uint8_t> shortKey(31, 5);
    const std::string broken =
        R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","privateKey":")" + Brisko::encodeBase64(shortKey) + R"("})";
    storeRaw("device:9", broken);
    EXPECT_THROW(vault.deviceIdentity(9), platform::Curve25519::Curve25519Error);
    // The unusable key is kept, not replaced by a fresh identity.
    EXPECT_EQ(stored("device:9"), broken);
}

TEST_F(Vault, DeleteAllRemovesEveryUsersItemsAndNoneOfAnotherService) {
    // This service name begins with the vault's own, so a deletion that matched by prefix would
    // wrongly take its record too.
    CredentialVault neighbour{std::nullopt, service + ".neighbour"};
    Credential credential{1, "a", "t", "r", 1};
    vault.save(credential, "session");
    vault.deviceIdentity(1);
    vault.deviceIdentity(2);
    vault.save(Brisko::testing::validProfile(), CredentialVault::profileAccount(1));
    vault.save(Brisko::testing::validVless(), CredentialVault::vlessAccount(2));
    neighbour.save(credential, "session");
    vault.deleteAll();
    for (const auto& account :
         {std::string("session"), CredentialVault::deviceAccount(1), CredentialVault::deviceAccount(2),
          CredentialVault::profileAccount(1), CredentialVault::vlessAccount(2)}) {
        EXPECT_EQ(keychain.read(service, account).status, platform::Keychain::Status::notFound) << account;
    }
    EXPECT_EQ(neighbour.load<Credential>("session"), credential);
    // TearDown clears only the fixture's service, so this one is emptied here.
    neighbour.deleteAll();
}

TEST_F(Vault, AMissingCollectionIsKeychainUnavailable) {
    CredentialVault missing{std::string("velko-no-such-collection"), service};
    EXPECT_TRUE(keychainUnavailable([&] { missing.load<Credential>("session"); }));
    EXPECT_TRUE(keychainUnavailable([&] { missing.save(Credential{}, "session"); }));
    EXPECT_TRUE(keychainUnavailable([&] { missing.deleteAll(); }));
}

TEST_F(Vault, CallsThroughTheWorkerRunInOrderOffTheMainThread) {
    platform::MainQueueLoop loop;
    Morvik::Runtime runtime{loop.queue()};
    Morvik::KeychainWorker worker;
    auto loopThread = std::this_thread::get_id();
    std::vector<std::string> seen;
    std::vector<std::thread::id> threads;
    auto task = runtime.spawn([&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
            Credential credential{i, "u", "t" + std::to_string(i), "r", 1};
            // The credential is captured by copy and the rest by reference. Each save is awaited
            // before the next pass, so the pushes to threads do not overlap.
            auto save = [&, credential] {
                threads.push_back(std::this_thread::get_id());
                vault.save(credential, "session");
            };
            co_await worker.run(std::move(save));
        }
        auto load = [&] { return vault.load<Credential>("session"); };
        auto last = co_await worker.run(std::move(load));
        seen.push_back(last ? last->accessToken : "none");
    });
    // The loop has to be run here for the task to progress; the vectors are read only after it has
    // ended.
    ASSERT_TRUE(loop.runUntil([&] { return task.ended(); }));
    // An exception inside the task is held by it, and is rethrown here to get its message into the
    // test's output.
    if (auto failure = task.failure()) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the task failed: " << e.what();
        }
    }
    // The three saves wrote t0, t1 and t2 to one record, so a load run in order sees the last.
    EXPECT_EQ(seen, std::vector<std::string>{"t2"});
    for (auto id : threads) EXPECT_NE(id, loopThread);
}

// Runs this executable with a test filter and returns its exit status, or -1 if it could not be
// started or did not exit normally.
int runChild(const std::string& filter, const std::vector<std::string>& extra) {
    std::vector<std::string> variables = extra;
    for (char** at = environ; *at; ++at) {
        std::string entry(*at);
        bool replaced = false;
        // Only the names before "=" are compared: an extra "HOME=/tmp/x" drops the inherited
        // "HOME=/root", so the child sees each overridden name once.
        for (const auto& mine : extra) replaced |= entry.substr(0, entry.find('=')) == mine.substr(0, mine.find('='));
        if (!replaced) variables.push_back(entry);
    }
    std::vector<char*> envp;
    // These pointers go into the strings of variables, which must not grow or change until the
    // spawn.
    for (auto& entry : variables) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string argument = "--gtest_filter=" + filter;
    char* argv[] = {self.data(), argument.data(), nullptr};
    pid_t child = 0;
    if (::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The test runs in two roles. Without VELKO_VAULT_CHILD it is the parent, which starts itself with
// that variable set and judges the exit status; with it, the vault checks at the end run.
TEST(VaultWithoutService, EveryOperationIsKeychainUnavailableAndNoFileIsWritten) {
    if (!std::getenv("VELKO_VAULT_CHILD")) {
        auto home = std::filesystem::temp_directory_path() / ("velko-vault-" + platform::UUID::random().toString());
        std::filesystem::create_directories(home);
        EXPECT_EQ(runChild("VaultWithoutService.*",
                           {"VELKO_VAULT_CHILD=1", "HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                            "XDG_CONFIG_HOME=" + (home / "config").string(),
                            "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"}),
                  0);
        std::vector<std::string> made;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) made.push_back(entry.path());
        // Even an empty directory counts as something made. The message is evaluated only on
        // failure, so front() is not called on an empty vector.
        EXPECT_TRUE(made.empty()) << made.front();
        std::filesystem::remove_all(home);
        return;
    }
    CredentialVault vault;
    EXPECT_TRUE(keychainUnavailable([&] { vault.save(Credential{1, "a", "t", "r", 1}, "session"); }));
    EXPECT_TRUE(keychainUnavailable([&] { vault.load<Credential>("session"); }));
    // With a reachable keyring, removing an absent record is quiet; here it must report the
    // failure.
    EXPECT_TRUE(keychainUnavailable([&] { vault.remove("session"); }));
    EXPECT_TRUE(keychainUnavailable([&] { vault.deleteAll(); }));
    EXPECT_TRUE(keychainUnavailable([&] { vault.deviceIdentity(1); }));
}

}  // namespace
