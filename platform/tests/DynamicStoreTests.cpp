#include "platform/DynamicStore.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/ProcessRunner.h"
#include "platform/tests/DynamicStoreProcess.h"
#include "platform/tests/TempFolder.h"

using platform::DynamicStore;
using platform::testing::DynamicStoreProcess;
using platform::testing::TempFolder;
namespace Status = platform::DynamicStoreStatus;

namespace {

const std::string key = "State:/Network/Service/com.velkovpn.desktop/DNS";

// The store drops a closed session's values when it sees the close, which
// is soon but not at once.
bool eventuallyAbsent(DynamicStore& store, const std::string& name) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        if (!store.copyValue(name) && store.lastError() == Status::noKey) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int connectTo(const std::filesystem::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

platform::ProcessResult runAs501(const std::vector<std::string>& arguments) {
    platform::ProcessRequest request;
    request.executable = "/usr/bin/setpriv";
    request.arguments = {"--reuid=501", "--regid=501", "--clear-groups",
                         platform::testing::standinExecutable("dynamic-store", "dynamic-store").string()};
    request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
    return platform::runProcess(request);
}

}  // namespace

TEST(DynamicStore, TemporaryValuesLiveAsLongAsTheirSession) {
    TempFolder folder;
    DynamicStoreProcess store(folder / "store.sock");
    auto first = DynamicStore::open("first", store.socket());
    auto second = DynamicStore::open("second", store.socket());
    ASSERT_TRUE(first && second);

    EXPECT_FALSE(first->copyValue(key));
    EXPECT_EQ(first->lastError(), Status::noKey);

    nlohmann::json entry = {{"ServerAddresses", {"172.31.254.2"}}};
    ASSERT_TRUE(first->addTemporaryValue(key, entry));
    EXPECT_EQ(second->copyValue(key), entry);
    // Whoever holds the key, a second temporary value is refused.
    EXPECT_FALSE(second->addTemporaryValue(key, {{"ServerAddresses", {"10.0.0.1"}}}));
    EXPECT_EQ(second->lastError(), Status::keyExists);
    EXPECT_FALSE(first->addTemporaryValue(key, entry));

    first.reset();
    EXPECT_TRUE(eventuallyAbsent(*second, key));
}

TEST(DynamicStore, LastingValuesAndTheConsoleUserOutliveTheirSession) {
    TempFolder folder;
    DynamicStoreProcess store(folder / "store.sock", {"--set", std::string(platform::consoleUserKey) +
                                                                   R"(={"Name":"anna","UID":501,"GID":20})"});
    {
        auto writer = DynamicStore::open("writer", store.socket());
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->setValue("State:/Network/Global/IPv4", {{"PrimaryInterface", "en0"}}));
        ASSERT_TRUE(writer->removeValue("State:/Network/Global/IPv4"));
        EXPECT_FALSE(writer->removeValue("State:/Network/Global/IPv4"));
        EXPECT_EQ(writer->lastError(), Status::noKey);
        ASSERT_TRUE(writer->setValue("State:/Network/Global/IPv4", {{"PrimaryInterface", "en1"}}));
    }
    auto reader = DynamicStore::open("reader", store.socket());
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->copyValue("State:/Network/Global/IPv4"), nlohmann::json({{"PrimaryInterface", "en1"}}));
    auto user = reader->consoleUser();
    ASSERT_TRUE(user);
    EXPECT_EQ(user->name, "anna");
    EXPECT_EQ(user->uid, 501u);
    EXPECT_EQ(user->gid, 20u);

    // The command-line client that scripts use speaks the same store.
    platform::ProcessRequest get;
    get.executable = platform::testing::standinExecutable("dynamic-store", "dynamic-store").string();
    get.arguments = {"get", "State:/Network/Global/IPv4", "--socket", store.socket().string()};
    auto result = platform::runProcess(get);
    EXPECT_TRUE(result.succeeded()) << result.standardError;
    EXPECT_EQ(result.standardOutput, "{\"PrimaryInterface\":\"en1\"}\n");
}

// A watching session hears of each change to its keys, from any session,
// before the writer's own answer, so reading the notifications at once
// after a write already shows it; reading them never waits.
TEST(DynamicStore, WatchedKeysAreNotifiedBeforeTheWriteIsAnswered) {
    TempFolder folder;
    DynamicStoreProcess store(folder / "store.sock");
    auto watcher = DynamicStore::open("watcher", store.socket());
    auto writer = DynamicStore::open("writer", store.socket());
    ASSERT_TRUE(watcher && writer);
    const std::string other = "State:/Network/Global/IPv6";
    ASSERT_TRUE(watcher->setNotificationKeys({key, "State:/Users/ConsoleUser"}));
    EXPECT_TRUE(watcher->copyNotifiedKeys().empty());

    ASSERT_TRUE(writer->setValue(other, {{"PrimaryInterface", "en0"}}));
    EXPECT_TRUE(watcher->copyNotifiedKeys().empty()) << "not watched";
    ASSERT_TRUE(writer->setValue(key, {{"ServerAddresses", {"172.31.254.2"}}}));
    EXPECT_EQ(watcher->copyNotifiedKeys(), std::vector<std::string>{key});
    EXPECT_TRUE(watcher->copyNotifiedKeys().empty()) << "each change once";
    // Notifications that come before a reply wait for the next copy.
    ASSERT_TRUE(writer->removeValue(key));
    EXPECT_EQ(watcher->copyValue(key), std::nullopt);
    EXPECT_EQ(watcher->copyNotifiedKeys(), std::vector<std::string>{key});
    // A temporary value of a session that ends, going.
    ASSERT_TRUE(writer->addTemporaryValue(key, {{"ServerAddresses", {"10.0.0.1"}}}));
    EXPECT_EQ(watcher->copyNotifiedKeys(), std::vector<std::string>{key});
    writer.reset();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<std::string> gone;
    while (gone.empty() && std::chrono::steady_clock::now() < until) {
        gone = watcher->copyNotifiedKeys();
        if (gone.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(gone, std::vector<std::string>{key});

    std::vector<std::string> tooMany;
    for (std::size_t i = 0; i <= DynamicStore::maximumWatchedKeys; ++i)
        tooMany.push_back("State:/K" + std::to_string(i));
    EXPECT_FALSE(watcher->setNotificationKeys(tooMany));
    EXPECT_FALSE(watcher->setNotificationKeys({""}));
    EXPECT_TRUE(watcher->connected());
}

TEST(DynamicStore, RefusesMalformedKeysAndStoresThatCannotBeReached) {
    TempFolder folder;
    EXPECT_FALSE(DynamicStore::open("nobody", folder / "missing.sock"));
    DynamicStoreProcess store(folder / "store.sock");
    EXPECT_FALSE(DynamicStore::open("", store.socket()));
    EXPECT_FALSE(DynamicStore::open(std::string(DynamicStore::maximumName + 1, 'n'), store.socket()));
    auto session = DynamicStore::open("keys", store.socket());
    ASSERT_TRUE(session);
    for (const std::string& bad :
         {std::string(), std::string(DynamicStore::maximumKey + 1, 'k'), std::string("a\0b", 3)}) {
        EXPECT_FALSE(session->addTemporaryValue(bad, 1));
        EXPECT_EQ(session->lastError(), Status::invalidArgument);
    }
    // A value too large for one frame never leaves.
    EXPECT_FALSE(session->setValue("State:/Big", std::string(DynamicStore::maximumBody, 'x')));
    EXPECT_EQ(session->lastError(), Status::invalidArgument);
    EXPECT_TRUE(session->setValue("State:/Small", 1));
}

TEST(DynamicStore, AHostileFrameClosesOnlyItsOwnConnection) {
    TempFolder folder;
    DynamicStoreProcess store(folder / "store.sock");
    auto session = DynamicStore::open("survivor", store.socket());
    ASSERT_TRUE(session && session->setValue("State:/Kept", 1));

    int fd = connectTo(store.socket());
    ASSERT_GE(fd, 0);
    std::uint32_t huge = htonl(0x10000000u);
    ASSERT_EQ(::send(fd, &huge, 4, MSG_NOSIGNAL), 4);
    char byte;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);  // closed, never read into
    ::close(fd);

    EXPECT_EQ(session->copyValue("State:/Kept"), nlohmann::json(1));
}

TEST(DynamicStore, NeverTakesOverALiveStore) {
    TempFolder folder;
    DynamicStoreProcess store(folder / "store.sock");
    EXPECT_THROW(DynamicStoreProcess(store.socket()), std::runtime_error);
    auto session = DynamicStore::open("still", store.socket());
    EXPECT_TRUE(session && session->setValue("State:/Alive", true));
}

TEST(DynamicStore, OnlyRootAndTheStoresOwnUserMayWrite) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    TempFolder folder;
    ::chmod(folder.path().c_str(), 0755);
    DynamicStoreProcess store(folder / "store.sock",
                              {"--set", "State:/Network/Global/IPv4={\"PrimaryInterface\":\"en0\"}"});

    auto write = runAs501(
        {"set", "State:/Network/Global/IPv4", R"({"PrimaryInterface":"utun9"})", "--socket", store.socket().string()});
    EXPECT_FALSE(write.succeeded());
    EXPECT_NE(write.standardError.find("status 1003"), std::string::npos) << write.standardError;
    auto remove = runAs501({"remove", "State:/Network/Global/IPv4", "--socket", store.socket().string()});
    EXPECT_FALSE(remove.succeeded());
    auto read = runAs501({"get", "State:/Network/Global/IPv4", "--socket", store.socket().string()});
    EXPECT_TRUE(read.succeeded()) << read.standardError;

    auto session = DynamicStore::open("root", store.socket());
    ASSERT_TRUE(session);
    EXPECT_EQ(session->copyValue("State:/Network/Global/IPv4"), nlohmann::json({{"PrimaryInterface", "en0"}}));
}

TEST(DynamicStore, AStoreRunByAnotherUserIsNotBelieved) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the store as another user";
    TempFolder folder;
    ::chmod(folder.path().c_str(), 0777);
    DynamicStoreProcess impostor(folder / "store.sock", {},
                                 {"/usr/bin/setpriv", "--reuid=501", "--regid=501", "--clear-groups"});
    EXPECT_FALSE(DynamicStore::open("helper", impostor.socket()));
}
