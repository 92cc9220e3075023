#include "SentrelKit/MacHelperRuntime.h"

#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include "SentrelKit/HelperFailure.h"
#include "SentrelKit/HelperPaths.h"
#include "SentrelKit/HelperSupervisor.h"
#include "SentrelKit/MacNetwork.h"
#include "SentrelKit/tests/EngineTestSupport.h"
#include "SentrelKit/tests/SystemTestSupport.h"

namespace SentrelKit::testing {
namespace {

// The runtime as root against the real engine stand-in, in a private tree
// laid out as the install leaves it.
class MacHelperRuntimeTests : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the helper's places must belong to root: run as root";
        fs::permissions(folder.bin, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
        MacHelperRuntime::Options options;
        options.owner = 501;
        options.install = folder.bin;
        options.state = folder.state;
        options.blockingPool = pool.get_executor();
        // Collisions and their clearing need a network namespace; the
        // network-inspection tests cover them.
        options.checkCollisions = [] {};
        options.waitForTeardown = [](std::chrono::milliseconds) {};
        runtime = std::make_unique<MacHelperRuntime>(options);
    }
    void TearDown() override {
        runtime.reset();
        pool.join();
    }

    template <typename T>
    T run(asio::awaitable<T> task) {
        asio::io_context io;
        std::optional<T> result;
        std::exception_ptr failure;
        asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
            failure = error;
            if (!error) result = std::move(value);
        });
        io.run();
        if (failure) std::rethrow_exception(failure);
        return *result;
    }
    static Brisko::RoutingPolicy policyWithSites() {
        auto policy = Brisko::RoutingPolicy::initial();
        policy.sites = {"example.com"};
        policy.apps = {"/Applications/Example.app"};
        return policy;
    }
    static std::optional<HelperFailure> failureOf(const std::function<void()>& work) {
        try {
            work();
        } catch (const HelperFailureException& error) {
            return error.failure();
        }
        return std::nullopt;
    }

    EngineFolder folder;
    asio::thread_pool pool{2};
    std::unique_ptr<MacHelperRuntime> runtime;
    PhysicalNetwork en0{"en0", "192.168.1.1", "192.168.1.10"};
};

TEST_F(MacHelperRuntimeTests, startWritesRuleSetsSpawnsTheEngineAndKeepsTheSecretInMemory) {
    writeAll(folder.state / "exceptions.json", "{}");
    writeAll(folder.state / "domains.db", "x");
    writeAll(folder.state / "protection-boot-session", "armed:B1\n");
    auto request = Brisko::testing::validRequest();
    request.policy = policyWithSites();
    EXPECT_FALSE(runtime->endpoint());
    runtime->start(request, en0, "wireguard");
    auto endpoint = runtime->endpoint();
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->secret.size(), 43u);
    EXPECT_EQ(endpoint->secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(folder.state / "exceptions.json"));
    EXPECT_FALSE(fs::exists(folder.state / "domains.db"));
    EXPECT_FALSE(fs::exists(folder.state / "protection-boot-session"));
    for (const auto& [file, document] : std::vector<std::pair<std::string, std::string>>{
             {"sites.json", Brisko::PlovekConfiguration::sites(request.policy)},
             {"apps.json", Brisko::PlovekConfiguration::apps(request.policy)},
             {"country.json", Brisko::PlovekConfiguration::policy(request.policy)}}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(readAll(folder.state / file), document);
        struct stat info {};
        ASSERT_EQ(::lstat((folder.state / file).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    auto starts = folder.waitForStarts(1);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["controllerPort"], endpoint->port);
    // The engine serves, the runtime trusts it, and its policy is confirmed.
    EXPECT_TRUE(eventually([&] { return run(runtime->probe()); }));
    EXPECT_TRUE(run(runtime->confirmPolicy(request.policy)));
    EXPECT_TRUE(run(runtime->statistics()).has_value());
    // The secret is in no file of the tree, the engine's record included.
    for (const auto& entry : fs::recursive_directory_iterator(folder.temp.path())) {
        if (!entry.is_regular_file() || entry.path() == folder.binary) continue;
        EXPECT_EQ(readAll(entry.path()).find(endpoint->secret), std::string::npos) << entry.path();
    }
    runtime->stop();
    EXPECT_FALSE(runtime->endpoint());
    EXPECT_FALSE(runtime->isRunning());
    EXPECT_FALSE(run(runtime->probe()));
}

TEST_F(MacHelperRuntimeTests, failedSpawnLeavesNoContext) {
    fs::remove(folder.binary);
    EXPECT_EQ(failureOf([&] { runtime->start(Brisko::testing::validRequest(), en0, "wireguard"); }),
              HelperFailure::setupRequired);
    // An engine that cannot be spawned.
    writeAll(folder.binary, "not a program");
    fs::permissions(folder.binary, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(failureOf([&] { runtime->start(Brisko::testing::validRequest(), en0, "wireguard"); }),
              HelperFailure::serviceUnavailable);
    EXPECT_FALSE(runtime->endpoint());
    EXPECT_FALSE(run(runtime->probe()));
    try {
        run(runtime->siteCheck("https://example.com/", false));
        ADD_FAILURE() << "no engine, no site check";
    } catch (const HelperFailureException& error) {
        EXPECT_EQ(error.failure(), HelperFailure::busy);
    }
}

TEST_F(MacHelperRuntimeTests, updatePolicyWritesOnceFixesDriftAndReplacesLinks) {
    const auto policy = policyWithSites();
    runtime->updatePolicy(policy);
    const fs::path sites = folder.state / "sites.json";
    const auto written = fs::last_write_time(sites);
    ::chmod(sites.c_str(), 0644);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    runtime->updatePolicy(policy);
    EXPECT_EQ(fs::last_write_time(sites), written);
    struct stat info {};
    ::lstat(sites.c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A link at a rule path is replaced by a file; its target stays as it was.
    const fs::path target = folder.temp / "elsewhere.json";
    writeAll(target, "untouched");
    fs::remove(folder.state / "apps.json");
    fs::create_symlink(target, folder.state / "apps.json");
    runtime->updatePolicy(policy);
    EXPECT_FALSE(fs::is_symlink(folder.state / "apps.json"));
    EXPECT_EQ(readAll(folder.state / "apps.json"), Brisko::PlovekConfiguration::apps(policy));
    EXPECT_EQ(readAll(target), "untouched");
}

TEST_F(MacHelperRuntimeTests, failedWriteRestoresTheFilesAlreadyReplaced) {
    const auto before = Brisko::RoutingPolicy::initial();
    runtime->updatePolicy(before);
    // apps.json cannot be replaced: a non-empty folder stands at its path.
    fs::remove(folder.state / "apps.json");
    fs::create_directories(folder.state / "apps.json" / "inside");
    EXPECT_THROW(runtime->updatePolicy(policyWithSites()), std::exception);
    EXPECT_EQ(readAll(folder.state / "sites.json"), Brisko::PlovekConfiguration::sites(before));
    EXPECT_EQ(readAll(folder.state / "country.json"), Brisko::PlovekConfiguration::policy(before));
}

TEST_F(MacHelperRuntimeTests, placesThatFailTheirOwnershipCheckChangeNothing) {
    ::chmod(folder.state.c_str(), 0777);
    EXPECT_EQ(failureOf([&] { runtime->updatePolicy(Brisko::RoutingPolicy::initial()); }),
              HelperFailure::setupRequired);
    EXPECT_FALSE(fs::exists(folder.state / "sites.json.tmp"));
    EXPECT_EQ(failureOf([&] { runtime->start(Brisko::testing::validRequest(), en0, "wireguard"); }),
              HelperFailure::setupRequired);
    EXPECT_TRUE(folder.records().empty());
}

TEST_F(MacHelperRuntimeTests, protectionIsRefusedAndConfirmationWithoutItIsFalse) {
    auto request = Brisko::testing::validRequest();
    request.protection = true;
    EXPECT_EQ(failureOf([&] { runtime->start(request, en0, "wireguard"); }), HelperFailure::protectionUnavailable);
    EXPECT_TRUE(folder.records().empty());
    EXPECT_FALSE(run(runtime->confirmProtection()));
    // stop() before any start returns at once.
    runtime->stop();
    EXPECT_FALSE(runtime->protectionReleasedAfterReboot());
}

}  // namespace
}  // namespace SentrelKit::testing

// The whole tunnel road through the real supervisor, runtime, engine stand-in,
// dynamic store and tool stand-ins, in real time.

namespace SentrelKit::testing {
namespace {

TEST(MacHelperRuntimeTunnelTests, connectBringsDnsAndDisconnectRemovesIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "the helper's places must belong to root: run as root";
    SystemSandbox sandbox;
    sandbox.startStore(
        {"--set", std::string(platform::consoleUserKey) + R"(={"Name":"anna","UID":501,"GID":20})", "--set",
         R"(State:/Network/Global/IPv4={"PrimaryService":"S1","PrimaryInterface":"en0","Router":"192.168.1.1"})",
         "--set", R"(State:/Network/Service/S1/IPv4={"Addresses":["192.168.1.10"]})"});
    const fs::path install = HelperPaths::install();
    fs::create_directories(install);
    fs::copy_file(VELKO_PLOVEK_STANDIN, install / "vpn-plovek");
    ::chmod(HelperPaths::state().c_str(), 0700);

    asio::io_context io;
    asio::thread_pool pool(2);
    auto options = MacHelperRuntime::defaults(501, pool.get_executor());
    options.checkCollisions = [] {};  // this machine's own addresses are not the sandbox's
    auto runtime = std::make_shared<MacHelperRuntime>(options);
    std::shared_ptr<ContinuousClock> clock(std::shared_ptr<ContinuousClock>(), &BootTimeClock::shared());
    auto supervisor = HelperSupervisor::create(io.get_executor(), runtime, clock, {});
    auto reader = platform::DynamicStore::open("test");
    ASSERT_TRUE(reader);

    auto send = [&](Brisko::HelperCommand command) {
        std::optional<Brisko::HelperReply> reply;
        auto handled = [](std::shared_ptr<HelperSupervisor> s,
                          Brisko::HelperCommand c) -> asio::awaitable<std::optional<Brisko::HelperReply>> {
            co_return co_await s->handle(std::move(c));
        };
        asio::co_spawn(supervisor->strand(), handled(supervisor, std::move(command)),
                       [&](std::exception_ptr, std::optional<Brisko::HelperReply> r) { reply = std::move(r); });
        while (!reply) io.run_one_for(std::chrono::seconds(1));
        return *reply;
    };
    auto connect = Brisko::HelperCommand(Brisko::HelperCommand::Operation::connect, Brisko::testing::validRequest());
    EXPECT_EQ(send(connect).phase, Brisko::HelperReply::Phase::connecting);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (supervisor->phase() != Brisko::HelperReply::Phase::connected &&
           supervisor->phase() != Brisko::HelperReply::Phase::failed && std::chrono::steady_clock::now() < deadline) {
        io.run_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(supervisor->phase(), Brisko::HelperReply::Phase::connected) << supervisor->error().value_or("");
    EXPECT_TRUE(reader->copyValue(MacNetwork::dnsKey).has_value());
    auto status = send(Brisko::HelperCommand(Brisko::HelperCommand::Operation::status));
    EXPECT_TRUE(status.status->ready);
    EXPECT_EQ(status.status->activeTransport, "wireguard");

    auto disconnect = Brisko::HelperCommand(Brisko::HelperCommand::Operation::disconnect, std::nullopt,
                                            Brisko::testing::validRequest().profile.deviceID);
    EXPECT_EQ(send(disconnect).phase, Brisko::HelperReply::Phase::idle);
    EXPECT_FALSE(reader->copyValue(MacNetwork::dnsKey).has_value());
    EXPECT_FALSE(runtime->isRunning());
    asio::post(supervisor->strand(), [&] { supervisor->shutdown(); });
    io.run_for(std::chrono::milliseconds(200));
    pool.join();
}

}  // namespace
}  // namespace SentrelKit::testing
