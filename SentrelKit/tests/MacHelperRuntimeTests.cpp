#include "SentrelKit/MacHelperRuntime.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include "SentrelKit/HelperFailure.h"
#include "SentrelKit/HelperPaths.h"
#include "SentrelKit/HelperSupervisor.h"
#include "SentrelKit/MacNetwork.h"
#include "SentrelKit/ManualClock.h"
#include "SentrelKit/tests/EngineTestSupport.h"
#include "SentrelKit/tests/ForeignListener.h"
#include "SentrelKit/tests/GuardTestSupport.h"
#include "SentrelKit/tests/HelperFailureOf.h"
#include "SentrelKit/tests/SystemTestSupport.h"
#include "platform/tests/RunCoroutine.h"

namespace SentrelKit::testing {
namespace {

using platform::testing::runCoroutine;

// The runtime as root against the real engine stand-in, in a private tree
// laid out as the install leaves it.
class MacHelperRuntimeTests : public ::testing::Test {
protected:
    // Builds the runtime on folders owned by root. A skip returns from here with the runtime still
    // null, so a derived fixture has to ask IsSkipped() before it uses it.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the helper's places must belong to root: run as root";
        // This is mode 0755: others may read and enter the install folder but not write to it.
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
        // No tunnel is made in this fixture, so stop() gets a teardown wait that returns at once.
        options.waitForTeardown = [](std::chrono::milliseconds) {};
        runtime = std::make_shared<MacHelperRuntime>(options);
    }
    // The runtime goes before the pool is joined, because it holds the pool's executor and may
    // still have work there. After a skipped SetUp the reset acts on a null pointer and does
    // nothing.
    void TearDown() override {
        runtime.reset();
        pool.join();
    }

    // Differs from the initial policy in its sites and apps, so a test that starts from the
    // initial one can tell from the rule files which of the two was written.
    static Brisko::RoutingPolicy policyWithSites() {
        auto policy = Brisko::RoutingPolicy::initial();
        policy.sites = {"example.com"};
        policy.apps = {"/Applications/Example.app"};
        return policy;
    }

    EngineFolder folder;
    // Declared before the runtime and therefore destroyed after it.
    asio::thread_pool pool{2};
    std::shared_ptr<MacHelperRuntime> runtime;
    // The later tests put the same router and address into their dynamic store entries.
    PhysicalNetwork en0{"en0", "192.168.1.1", "192.168.1.10"};
};

TEST_F(MacHelperRuntimeTests, startWritesRuleSetsSpawnsTheEngineAndKeepsTheSecretInMemory) {
    // Three leftovers of earlier sessions, planted so that their absence after start() proves it
    // removed them.
    writeAll(folder.state / "exceptions.json", "{}");
    writeAll(folder.state / "domains.db", "x");
    writeAll(folder.state / "protection-boot-session", "armed:B1\n");
    auto request = Brisko::testing::validRequest();
    request.policy = policyWithSites();
    EXPECT_FALSE(runtime->endpoint());
    runtime->start(checked(request), en0, "wireguard");
    auto endpoint = runtime->endpoint();
    ASSERT_TRUE(endpoint);
    // 32 bytes in URL-safe base64 without padding take this length: 256 bits at 6 bits a character
    // are 42.7, rounded up to 43.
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
        // lstat does not follow links, so a link left at the path would show its own mode and not
        // that of its target.
        ASSERT_EQ(::lstat((folder.state / file).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    // The engine records its start from its own process, so the record may come after start() has
    // returned.
    auto starts = folder.waitForStarts(1);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["controllerPort"], endpoint->port);
    // The engine serves, the runtime trusts it, and its policy is confirmed.
    EXPECT_TRUE(eventually([&] { return runCoroutine(runtime->probe()); }));
    EXPECT_TRUE(runCoroutine(runtime->confirmPolicy(checked(request.policy))));
    EXPECT_TRUE(runCoroutine(runtime->statistics()).has_value());
    // The secret is in no file of the tree, the engine's record included.
    for (const auto& entry : fs::recursive_directory_iterator(folder.temp.path())) {
        // The binary was in place before the secret was made, so searching it would prove nothing.
        if (!entry.is_regular_file() || entry.path() == folder.binary) continue;
        EXPECT_EQ(readAll(entry.path()).find(endpoint->secret), std::string::npos) << entry.path();
    }
    // Stopping drops the endpoint together with its secret, and a probe afterwards answers false
    // instead of throwing.
    runtime->stop();
    EXPECT_FALSE(runtime->endpoint());
    EXPECT_FALSE(runtime->isRunning());
    EXPECT_FALSE(runCoroutine(runtime->probe()));
}

// The controller's port is root's alone wherever the system keeps ports for
// root: another user cannot bind it at all.
TEST_F(MacHelperRuntimeTests, theControllerPortIsOneOnlyRootMayBind) {
    // The range to test lies between the lowest controller port and the first port open to all
    // users; if the second is not above the first, the range is empty.
    const auto start = EngineController::unprivilegedPortStart();
    if (start <= Brisko::PlovekConfiguration::Context::minimumControllerPort)
        GTEST_SKIP() << "this system keeps no port for root";
    runtime->start(checked(Brisko::testing::validRequest()), en0, "wireguard");
    const auto port = runtime->endpoint()->port;
    EXPECT_LT(port, start);
    // With a start of 1024 the port must lie below 1024 and at or above 512, or at or above the
    // minimum controller port if that is higher.
    EXPECT_GE(port, std::max<int>(start / 2, Brisko::PlovekConfiguration::Context::minimumControllerPort));
    ForeignListener attacker(502, port, {{AF_INET, "127.0.0.2"}});
    EXPECT_FALSE(attacker.listening()) << "another user bound the controller's port";
    EXPECT_TRUE(eventually([&] { return runCoroutine(runtime->probe()); }));
}

TEST_F(MacHelperRuntimeTests, theControllerWaitEndsOnceTheEngineListensEndsOrTheBudgetIsSpent) {
    using namespace std::chrono_literals;
    // Wraps the wait in a coroutine with a value for runCoroutine to return; true means just that
    // the wait ended, not that the engine listens. The inner lambda captures nothing and takes its
    // arguments by value, because a coroutine's captures would die with the lambda while its
    // parameters live in the coroutine frame.
    auto awaitController = [this](std::chrono::nanoseconds budget) {
        auto wait = [](std::shared_ptr<MacHelperRuntime> r, std::chrono::nanoseconds b) -> asio::awaitable<bool> {
            co_await r->awaitController(b);
            co_return true;
        };
        return runCoroutine(wait(runtime, budget));
    };
    // Nothing runs: nothing to wait for (an hour's wait would stall the test).
    EXPECT_TRUE(awaitController(1h));

    // The engine binds only once the gate exists, opened after its start.
    const fs::path gate = folder.temp / "gate";
    folder.setSwitches({{"bindAfterFile", gate.string()}});
    runtime->start(checked(Brisko::testing::validRequest()), en0, "wireguard");
    // The gate has to be opened from a second thread, as this one is blocked in the wait.
    // waitForStarts(1) holds the file back until the engine has recorded its start, so the wait
    // really begins without a listener.
    std::thread opener([&] {
        folder.waitForStarts(1);
        writeAll(gate, "");
    });
    EXPECT_TRUE(awaitController(1h));
    opener.join();
    // The verdict compares the owner of the listening socket with the engine's process id, so it
    // also shows that the wait ended on the engine's own listener.
    EXPECT_EQ(EngineController::judgeListeners(runtime->endpoint()->port, runtime->process().pid()),
              EngineController::ListenerVerdict::engine);
    EXPECT_TRUE(runCoroutine(runtime->probe())) << "the first probe after the wait";
    runtime->stop();

    // An engine that never listens: the budget ends the wait, and the engine
    // still runs for the supervisor's own checks.
    folder.setSwitches({{"serveController", false}});
    runtime->start(checked(Brisko::testing::validRequest()), en0, "wireguard");
    // The wait returns normally when its 300 ms are spent; it neither throws nor stops the engine,
    // as the next two lines show.
    EXPECT_TRUE(awaitController(300ms));
    EXPECT_TRUE(runtime->isRunning());
    EXPECT_FALSE(runCoroutine(runtime->probe()));
    runtime->stop();

    // An engine that ends before it listens ends the wait at its exit.
    folder.setSwitches({{"serveController", false}, {"exitAfterMs", 200}, {"exitStatus", 1}});
    runtime->start(checked(Brisko::testing::validRequest()), en0, "wireguard");
    EXPECT_TRUE(awaitController(1h));
    EXPECT_FALSE(runtime->isRunning());
}

TEST_F(MacHelperRuntimeTests, failedSpawnLeavesNoContext) {
    // A missing binary is reported as setupRequired, while one that is there but cannot be run
    // gives serviceUnavailable further down.
    fs::remove(folder.binary);
    EXPECT_EQ(failureOf([&] { runtime->start(checked(Brisko::testing::validRequest()), en0, "wireguard"); }),
              HelperFailure::setupRequired);
    // An engine that cannot be spawned.
    writeAll(folder.binary, "not a program");
    // Mode 0744 keeps the owner's execute bit, so it is the content of the file and not its mode
    // that stops root from running it.
    fs::permissions(folder.binary, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(failureOf([&] { runtime->start(checked(Brisko::testing::validRequest()), en0, "wireguard"); }),
              HelperFailure::serviceUnavailable);
    EXPECT_FALSE(runtime->endpoint());
    EXPECT_FALSE(runCoroutine(runtime->probe()));
    try {
        // A site check has no false to return for a missing engine, so it throws busy where
        // probe() answers false.
        runCoroutine(runtime->siteCheck("https://example.com/", false));
        ADD_FAILURE() << "no engine, no site check";
    } catch (const HelperFailureException& error) {
        EXPECT_EQ(error.failure(), HelperFailure::busy);
    }
}

TEST_F(MacHelperRuntimeTests, updatePolicyWritesOnceFixesDriftAndReplacesLinks) {
    const auto policy = policyWithSites();
    // The policy can be written before any start; this first call creates the files the rest of
    // the test damages.
    runtime->updatePolicy(checked(policy));
    const fs::path sites = folder.state / "sites.json";
    const auto written = fs::last_write_time(sites);
    ::chmod(sites.c_str(), 0644);
    // The pause makes a second write visible: a file written again would carry a later time. The
    // chmod itself does not touch the modification time.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    runtime->updatePolicy(checked(policy));
    // Equal content is left alone, so the time stays, yet the mode is put back from 0644 to 0600
    // without a rewrite.
    EXPECT_EQ(fs::last_write_time(sites), written);
    struct stat info {};
    ::lstat(sites.c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A link at a rule path is replaced by a file; its target stays as it was.
    const fs::path target = folder.temp / "elsewhere.json";
    writeAll(target, "untouched");
    fs::remove(folder.state / "apps.json");
    // A write that followed this link would land in elsewhere.json, which is why the target's
    // content is checked as well as the path itself.
    fs::create_symlink(target, folder.state / "apps.json");
    runtime->updatePolicy(checked(policy));
    EXPECT_FALSE(fs::is_symlink(folder.state / "apps.json"));
    EXPECT_EQ(readAll(folder.state / "apps.json"), Brisko::PlovekConfiguration::apps(policy));
    EXPECT_EQ(readAll(target), "untouched");
}

TEST_F(MacHelperRuntimeTests, failedWriteRestoresTheFilesAlreadyReplaced) {
    const auto before = Brisko::RoutingPolicy::initial();
    runtime->updatePolicy(checked(before));
    // apps.json cannot be replaced: a non-empty folder stands at its path.
    fs::remove(folder.state / "apps.json");
    // A file cannot be renamed over a folder, and a plain remove fails on one that is not empty,
    // so this holds even for root.
    fs::create_directories(folder.state / "apps.json" / "inside");
    EXPECT_THROW(runtime->updatePolicy(checked(policyWithSites())), std::exception);
    // The new policy has other sites, so the old content here means that sites.json was either
    // restored or not reached. Rule files must not end up as a mixture of two policies.
    EXPECT_EQ(readAll(folder.state / "sites.json"), Brisko::PlovekConfiguration::sites(before));
    EXPECT_EQ(readAll(folder.state / "country.json"), Brisko::PlovekConfiguration::policy(before));
}

// The rule sets are made while the network checks run; a check that fails,
// however late, leaves every file as it was and starts nothing.
TEST_F(MacHelperRuntimeTests, aNetworkCheckThatFailsBesideThePreparedRuleSetsChangesNothing) {
    const auto before = Brisko::RoutingPolicy::initial();
    runtime->updatePolicy(checked(before));
    writeAll(folder.state / "exceptions.json", "{}");
    writeAll(folder.state / "protection-boot-session", "armed:B1\n");
    // A second runtime over the same state folder, alike in all options but the collision check.
    auto options = runtime->options();
    options.checkCollisions = [] {
        // The delay gives the preparation of the rule sets time to finish first, so a runtime that
        // put them in place before the check's answer would be caught.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        throw HelperFailureException(HelperFailure::conflictingNetwork);
    };
    auto refused = std::make_shared<MacHelperRuntime>(options);
    auto request = Brisko::testing::validRequest();
    request.policy = policyWithSites();
    EXPECT_EQ(failureOf([&] { refused->start(checked(request), en0, "wireguard"); }),
              HelperFailure::conflictingNetwork);
    EXPECT_EQ(readAll(folder.state / "sites.json"), Brisko::PlovekConfiguration::sites(before));
    EXPECT_EQ(readAll(folder.state / "apps.json"), Brisko::PlovekConfiguration::apps(before));
    EXPECT_TRUE(fs::exists(folder.state / "exceptions.json"));
    EXPECT_EQ(readAll(folder.state / "protection-boot-session"), "armed:B1\n");
    EXPECT_FALSE(refused->endpoint());
    // No start record means that no engine was launched.
    EXPECT_TRUE(folder.records().empty());
}

TEST_F(MacHelperRuntimeTests, placesThatFailTheirOwnershipCheckChangeNothing) {
    ::chmod(folder.state.c_str(), 0777);
    // A state folder that everyone may write to is refused as a setup problem.
    EXPECT_EQ(failureOf([&] { runtime->updatePolicy(checked(Brisko::RoutingPolicy::initial())); }),
              HelperFailure::setupRequired);
    // The temporary file's absence shows that the check comes before the first write and not
    // between writing and renaming.
    EXPECT_FALSE(fs::exists(folder.state / "sites.json.tmp"));
    EXPECT_EQ(failureOf([&] { runtime->start(checked(Brisko::testing::validRequest()), en0, "wireguard"); }),
              HelperFailure::setupRequired);
    EXPECT_TRUE(folder.records().empty());
}

TEST_F(MacHelperRuntimeTests, withoutProtectionConfirmationIsFalseAndStopReturnsAtOnce) {
    EXPECT_FALSE(runCoroutine(runtime->confirmProtection()));
    runtime->stop();  // before any start: no teardown wait, nothing to close
    EXPECT_FALSE(runtime->protection());
    EXPECT_FALSE(runtime->protectionReleasedAfterReboot());
    // The request leaves protection off, so even a running engine has no protection object, and
    // confirming it answers false instead of failing.
    runtime->start(checked(Brisko::testing::validRequest()), en0, "wireguard");
    EXPECT_FALSE(runtime->protection());
    EXPECT_FALSE(runCoroutine(runtime->confirmProtection()));
}

// The boot recovery in simulated time, with a scripted guard gate that
// records when it was asked.
struct ScriptedGate {
    int answerTrueFrom = 1000;  // the attempt (1-based) from which it releases
    std::vector<ContinuousClock::duration> asked;
    // Attempts are stored as distances from this point, which lets the tests expect plain offsets
    // such as 0, 500 and 1500 ms.
    ContinuousClock::time_point origin;
    std::shared_ptr<ContinuousClock> clock;
};

// Notes the time first and then counts, so the current attempt is included: with answerTrueFrom at
// 3, the third call finds three entries and answers true. The gate is taken by value, so the
// coroutine keeps it alive across a suspension.
asio::awaitable<bool> askScripted(std::shared_ptr<ScriptedGate> gate) {
    gate->asked.push_back(gate->clock->now() - gate->origin);
    co_return static_cast<int>(gate->asked.size()) >= gate->answerTrueFrom;
}

// Replaces the base fixture's runtime with one whose clock, boot id and gate release are scripted,
// so retries that span half a minute run without waiting.
class BootRecoveryTests : public MacHelperRuntimeTests {
protected:
    void SetUp() override {
        MacHelperRuntimeTests::SetUp();
        // The skip in the base class returns from the base SetUp alone; without this line the null
        // runtime would be used below.
        if (IsSkipped()) return;
        gate->clock = clock;
        gate->origin = clock->now();
        auto options = runtime->options();
        options.io = io.get_executor();
        options.clock = clock;
        options.bootID = [] { return std::optional<std::string>("B-NOW"); };
        // The lambda merely passes the gate on as an argument. Were it a coroutine itself, its
        // captured pointer would be read after the lambda might be gone.
        options.releaseBootGate = [gate = gate] { return askScripted(gate); };
        runtime.reset();
        runtime = std::make_shared<MacHelperRuntime>(options);
    }
    // The order matters: these members are destroyed before those of the base class, so a runtime
    // left to the base destructor would outlive the clock and the io context it was given.
    void TearDown() override {
        runtime.reset();
        clock->settle();  // the cancelled task ends before its clock goes
        MacHelperRuntimeTests::TearDown();
    }
    std::string marker() const { return readAll(folder.state / "protection-boot-session"); }

    asio::io_context io;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(io);
    std::shared_ptr<ScriptedGate> gate = std::make_shared<ScriptedGate>();
};

// The values are counted from the origin, not from the attempt before.
std::vector<ContinuousClock::duration> offsets(std::initializer_list<int> milliseconds) {
    std::vector<ContinuousClock::duration> out;
    for (int value : milliseconds) out.push_back(std::chrono::milliseconds(value));
    return out;
}

// Each row gives the marker file before the call, whether the run folder is new and when the gate
// gives in, and then the attempts, the flag and the marker expected afterwards. A marker names a
// state and a boot, so B-NOW is this boot and B-OLD an earlier one.
TEST_F(BootRecoveryTests, markerSituationsDecideTheAttemptsTheFlagAndTheLine) {
    struct Row {
        const char* name;
        std::optional<std::string> marker;
        // Varied just in the rows without a marker, where it decides between one attempt and none.
        bool createdRuntime;
        int answerTrueFrom;
        std::vector<ContinuousClock::duration> asked;
        bool released;
        std::optional<std::string> markerAfter;  // none: as before
    };
    // The waits between attempts are 500, 1000, 2000, 4000, 8000 and 15000 ms, which add up to the
    // offsets 0, 500, 1500, 3500, 7500, 15500 and 30500. After the seventh refusal the task gives
    // up and leaves the old line in place.
    const std::vector<Row> rows = {
        {"an earlier boot's armed line, released on the third attempt", "armed:B-OLD\n", false, 3,
         offsets({0, 500, 1500}), true, "released:B-NOW\n"},
        {"never released: seven attempts, the old line kept", "armed:B-OLD\n", false, 1000,
         offsets({0, 500, 1500, 3500, 7500, 15500, 30500}), false, std::nullopt},
        {"released in this boot: the flag whatever the attempt says", "released:B-NOW\n", false, 1000, offsets({0}),
         true, std::nullopt},
        {"armed in this boot: nothing", "armed:B-NOW\n", false, 1, {}, false, std::nullopt},
        {"a new run folder without a marker: one attempt", std::nullopt, true, 1, offsets({0}), true,
         "released:B-NOW\n"},
        {"a new run folder, refused: nothing written", std::nullopt, true, 1000, offsets({0}), false, std::nullopt},
        {"an old run folder without a marker: nothing", std::nullopt, false, 1, {}, false, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(folder.state / "protection-boot-session");
        if (row.marker) writeAll(folder.state / "protection-boot-session", *row.marker);
        gate->asked.clear();
        gate->answerTrueFrom = row.answerTrueFrom;
        // The manual clock keeps the time of the rows before, so each row needs an origin of its
        // own.
        gate->origin = clock->now();
        runtime->recoverStaleBootProtection(row.createdRuntime);
        // The alreadyReleased flag is set before the call returns.
        if (row.marker && row.marker->starts_with("released:")) {
            EXPECT_TRUE(runtime->protectionReleasedAfterReboot());
        }
        // The last attempt is due after 30.5 seconds, so 60 seconds cover the whole schedule and
        // would also show an eighth attempt made soon after.
        clock->advance(std::chrono::seconds(60));
        EXPECT_EQ(gate->asked, row.asked);
        EXPECT_EQ(runtime->protectionReleasedAfterReboot(), row.released);
        // With no markerAfter the file must equal the row's own marker, and if the row had none
        // either, the file must not exist.
        EXPECT_EQ(
            fs::exists(folder.state / "protection-boot-session") ? std::optional<std::string>(marker()) : std::nullopt,
            row.markerAfter ? row.markerAfter : row.marker);
        // No sleep is left, so the task has ended and is not just waiting for a later time.
        EXPECT_EQ(clock->pendingSleeps(), 0u);
        // The next row starts from a fresh flag, as an engine start leaves it.
        runtime->start(checked(Brisko::testing::validRequest()), en0, "wireguard");
        runtime->stop();
        EXPECT_FALSE(runtime->protectionReleasedAfterReboot());
    }
}

TEST_F(BootRecoveryTests, aStartDuringTheRetriesEndsThemAndDeletesTheOldLine) {
    writeAll(folder.state / "protection-boot-session", "armed:B-OLD\n");
    runtime->recoverStaleBootProtection(false);
    // At 600 ms the attempts at 0 and 500 are made and the third, due at 1500, is the one pending
    // sleep.
    clock->advance(std::chrono::milliseconds(600));
    ASSERT_EQ(gate->asked.size(), 2u);
    EXPECT_EQ(clock->pendingSleeps(), 1u);
    gate->answerTrueFrom = 1;  // a release now would be believed, were it asked
    runtime->start(checked(Brisko::testing::validRequest()), en0, "wireguard");
    clock->advance(std::chrono::seconds(60));
    EXPECT_EQ(gate->asked.size(), 2u);
    EXPECT_EQ(clock->pendingSleeps(), 0u);
    EXPECT_FALSE(runtime->protectionReleasedAfterReboot());
    // An unprotected start deletes the earlier boot's line, so no later
    // daemon start releases that boot's gate either.
    EXPECT_FALSE(fs::exists(folder.state / "protection-boot-session"));
}

TEST_F(BootRecoveryTests, theTaskHoldsTheRuntimeOnlyWeakly) {
    writeAll(folder.state / "protection-boot-session", "armed:B-OLD\n");
    runtime->recoverStaleBootProtection(false);
    // Lets the task make its first attempt and go to sleep, so that the runtime is dropped in the
    // middle of the retries.
    clock->settle();
    std::weak_ptr<MacHelperRuntime> weak = runtime;
    runtime.reset();
    // A task that held a shared pointer across its sleep would keep the runtime alive here.
    EXPECT_TRUE(weak.expired());
    // The gate would now release if asked. The count of one and the unchanged marker show that the
    // woken task ends without another attempt.
    gate->answerTrueFrom = 1;
    clock->advance(std::chrono::seconds(60));
    EXPECT_EQ(gate->asked.size(), 1u);
    EXPECT_EQ(marker(), "armed:B-OLD\n");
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
    // The console user's UID 501 matches the owner given to the runtime below, and service S1 ties
    // the primary interface en0 to its address.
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
    // This form shares ownership with an empty pointer, so the result points at the static clock
    // but will not delete it.
    std::shared_ptr<ContinuousClock> clock(std::shared_ptr<ContinuousClock>(), &BootTimeClock::shared());
    auto supervisor = HelperSupervisor::create(io.get_executor(), runtime, clock, {});
    // A separate connection to the store, so the checks see what was published and not the
    // runtime's own view.
    auto reader = platform::DynamicStore::open("test");
    ASSERT_TRUE(reader);

    // Sends one command and runs the io context until its reply is there. Encoding and decoding
    // again takes the command through the same validation as one that arrives from outside, and
    // the supervisor is called on its own strand.
    auto send = [&](Brisko::HelperCommand command) {
        std::optional<Brisko::HelperReply> reply;
        auto handled = [](std::shared_ptr<HelperSupervisor> s,
                          Brisko::HelperCommand c) -> asio::awaitable<std::optional<Brisko::HelperReply>> {
            co_return co_await s->handle(Brisko::HelperCommand::decodeValidated(c.encode()));
        };
        asio::co_spawn(supervisor->strand(), handled(supervisor, std::move(command)),
                       [&](std::exception_ptr, std::optional<Brisko::HelperReply> r) { reply = std::move(r); });
        while (!reply) {
            if (io.stopped()) io.restart();  // out of work while the pool answers
            // Runs one handler at a time so that the loop sees the reply as soon as it is set; the
            // one second limit returns control while the pool is still at work.
            io.run_one_for(std::chrono::seconds(1));
        }
        return *reply;
    };
    auto connect = Brisko::HelperCommand(Brisko::HelperCommand::Operation::connect, Brisko::testing::validRequest());
    // The reply to connect comes before the tunnel is up, so the phase has to be polled
    // afterwards.
    EXPECT_EQ(send(connect).phase, Brisko::HelperReply::Phase::connecting);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A failed phase ends the loop as well, so the assertion below prints the supervisor's error
    // at once instead of after 30 seconds.
    while (supervisor->phase() != Brisko::HelperReply::Phase::connected &&
           supervisor->phase() != Brisko::HelperReply::Phase::failed && std::chrono::steady_clock::now() < deadline) {
        // No other thread runs this io context, so the supervisor advances during these slices and
        // not between them.
        io.run_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(supervisor->phase(), Brisko::HelperReply::Phase::connected) << supervisor->error().value_or("");
    EXPECT_TRUE(reader->copyValue(MacNetwork::dnsKey).has_value());
    auto status = send(Brisko::HelperCommand(Brisko::HelperCommand::Operation::status));
    EXPECT_TRUE(status.status->ready);
    EXPECT_EQ(status.status->activeTransport, "wireguard");

    // A disconnect carries no request; it names the device id of the profile that was connected.
    auto disconnect = Brisko::HelperCommand(Brisko::HelperCommand::Operation::disconnect, std::nullopt,
                                            Brisko::testing::validRequest().profile.deviceID);
    EXPECT_EQ(send(disconnect).phase, Brisko::HelperReply::Phase::idle);
    EXPECT_FALSE(reader->copyValue(MacNetwork::dnsKey).has_value());
    EXPECT_FALSE(runtime->isRunning());
    // Shutdown goes through the strand like the commands, so it cannot overlap a handler. The 200
    // ms below let it run before the pool is joined.
    asio::post(supervisor->strand(), [&] { supervisor->shutdown(); });
    io.run_for(std::chrono::milliseconds(200));
    pool.join();
}

}  // namespace
}  // namespace SentrelKit::testing

// Protection and the network checks for real: a network namespace with en0
// and the engine's utun0, the guard stand-in, the dynamic store and the
// stand-in pfctl under the sandbox root.

namespace SentrelKit::testing {
namespace {

// Gives each test its own network and the runtime's default options, so the collision check and
// the teardown wait run for real, unlike in the fixture at the top.
class RuntimeInNamespaceTests : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!enterNetworkNamespace(why)) GTEST_SKIP() << why;
        // The interface must exist before a default route can name it.
        addEthernet();
        ip("route add default via 192.168.1.1 dev en0");
        // The store has to agree with the interface and route just made and with the en0 field
        // handed to start().
        sandbox.startStore(
            {"--set", std::string(platform::consoleUserKey) + R"(={"Name":"anna","UID":501,"GID":20})", "--set",
             R"(State:/Network/Global/IPv4={"PrimaryService":"S1","PrimaryInterface":"en0","Router":"192.168.1.1"})",
             "--set", R"(State:/Network/Service/S1/IPv4={"Addresses":["192.168.1.10"]})"});
        fs::create_directories(HelperPaths::install());
        fs::copy_file(VELKO_PLOVEK_STANDIN, HelperPaths::install() / "vpn-plovek");
        writeAll(HelperPaths::install() / "vpn-plovek.switches.json", R"({"tunnel":true})");
        ::chmod(HelperPaths::state().c_str(), 0700);
        guard = std::make_unique<GuardProcess>(sandbox.folder.path());
        // Threads made before the namespace would see the machine's links.
        executors = std::make_unique<Executors>();
        auto options = MacHelperRuntime::defaults(501, executors->pool.get_executor());
        options.io = executors->io.get_executor();
        options.protectionTimeout = std::chrono::seconds(10);
        runtime = std::make_shared<MacHelperRuntime>(options);
    }
    // The runtime holds executors of both the pool and the io context, so it has to go first.
    void TearDown() override {
        runtime.reset();
        executors.reset();
    }
    fs::path markerFile() const { return HelperPaths::state() / "protection-boot-session"; }
    fs::path pfToken() const { return HelperPaths::state() / "pf-token"; }
    // Reads the engine's record, one JSON object a line, possibly while the engine is still
    // writing. Parsing without exceptions turns a half-written last line into a discarded value,
    // which is no object and is passed over.
    std::vector<nlohmann::json> engineStarts() const {
        std::vector<nlohmann::json> found;
        for (const auto& line : linesOf(slurp(HelperPaths::install() / "vpn-plovek.record.jsonl"))) {
            auto entry = nlohmann::json::parse(line, nullptr, false);
            if (entry.is_object() && entry.value("kind", "") == "start") found.push_back(entry);
        }
        return found;
    }
    // Opens a new connection for each call, and gives an empty list when there is no DNS entry.
    std::vector<std::string> dnsServers() const {
        auto reader = platform::DynamicStore::open("test");
        auto entry = reader ? reader->copyValue(MacNetwork::dnsKey) : std::nullopt;
        if (!entry) return {};
        return (*entry)["ServerAddresses"].get<std::vector<std::string>>();
    }
    bool selectorCalled(const std::string& selector) const {
        auto all = guard->selectors();
        return std::find(all.begin(), all.end(), selector) != all.end();
    }

    // Declared first and so destroyed last, after the guard and the runtime that work in its
    // folder.
    SystemSandbox sandbox;
    DevelopmentTrust trust;
    std::unique_ptr<GuardProcess> guard;
    std::unique_ptr<Executors> executors;
    std::shared_ptr<MacHelperRuntime> runtime;
    PhysicalNetwork en0{"en0", "192.168.1.1", "192.168.1.10"};
};

// Where the system keeps no port for root (its unprivileged start lowered to
// 0 in this namespace), the controller's port is any the kernel gives, and
// what another user does with it is what the engine's listener check meets.
TEST_F(RuntimeInNamespaceTests, listenersOfAnotherUserThatCannotTakeTheConnectionChangeNothing) {
    writeAll("/proc/sys/net/ipv4/ip_unprivileged_port_start", "0");
    runtime->start(checked(Brisko::testing::validRequest()), en0, "wireguard");
    const auto port = runtime->endpoint()->port;
    ASSERT_TRUE(eventually([&] { return runCoroutine(runtime->probe()); }));
    ForeignListener attacker(502, port, {{AF_INET, "127.0.0.2"}, {AF_INET6, "::1"}, {AF_INET6, "::"}});
    ASSERT_TRUE(attacker.listening());
    EXPECT_EQ(EngineController::judgeListeners(port, runtime->process().pid()),
              EngineController::ListenerVerdict::engine);
    EXPECT_TRUE(runCoroutine(runtime->probe()));
    EXPECT_TRUE(runCoroutine(runtime->statistics()).has_value());
    EXPECT_EQ(runtime->endpoint()->port, port);
    // A result of 0 means that no byte reached the other listener.
    EXPECT_EQ(attacker.finish(), 0);
}

TEST_F(RuntimeInNamespaceTests, aSquatterOnTheControllerAddressMovesTheEngineToAnotherPort) {
    writeAll("/proc/sys/net/ipv4/ip_unprivileged_port_start", "0");
    // The engine binds only once the gate exists, so the attacker wins the
    // moment between the port's choice and the engine's bind.
    const fs::path gate = sandbox.folder / "gate";
    // This replaces the fixture's switches file, so the tunnel switch has to be given again.
    writeAll(HelperPaths::install() / "vpn-plovek.switches.json",
             nlohmann::json{{"tunnel", true}, {"bindAfterFile", gate.string()}}.dump());
    runtime->start(checked(Brisko::testing::validRequest()), en0, "wireguard");
    const auto taken = runtime->endpoint()->port;
    // The engine has started but waits for the gate, so the chosen port is still free for the
    // other user to take.
    ForeignListener squatter(502, taken, {{AF_INET, "127.0.0.1"}});
    ASSERT_TRUE(squatter.listening());
    writeAll(gate, "");
    // The supervisor's readiness loop: is it running, does it answer.
    EXPECT_TRUE(eventually([&] { return runtime->isRunning() && runCoroutine(runtime->probe()); }));
    EXPECT_NE(runtime->endpoint()->port, taken);
    // The old port is now judged foreign: its listener is there but does not belong to the
    // engine's process.
    EXPECT_EQ(EngineController::judgeListeners(taken, runtime->process().pid()),
              EngineController::ListenerVerdict::foreign);
    EXPECT_EQ(squatter.finish(), 0) << "the squatter got a byte of a request";
}

// Another user that holds every port of the kernel's ephemeral range (made
// small in this namespace, so that it can) keeps no loopback port free for
// a start that takes one from there; the controller's port is root's, and
// the engine answers on it. Nothing reaches the holder.
TEST_F(RuntimeInNamespaceTests, anotherUserHoldingTheWholeEphemeralRangeDoesNotKeepTheEngineDown) {
    // 40000 to 40063 are 64 ports, few enough for one process to hold them all.
    writeAll("/proc/sys/net/ipv4/ip_local_port_range", "40000 40063");
    auto holder = ForeignListener::holdingRange(502, 40000, 40063);
    ASSERT_TRUE(holder.listening());
    // Without this check a single free port would let the start succeed for the wrong reason.
    ASSERT_FALSE(anEphemeralPortIsFree()) << "the range is not all held";
    runtime->start(checked(Brisko::testing::validRequest()), en0, "wireguard");
    EXPECT_LT(runtime->endpoint()->port, EngineController::unprivilegedPortStart());
    EXPECT_TRUE(eventually([&] { return runtime->isRunning() && runCoroutine(runtime->probe()); }));
    runtime->stop();
    EXPECT_EQ(holder.finish(), 0) << "a byte of a request reached the holder";
}

TEST_F(RuntimeInNamespaceTests, aProtectedStartArmsTheMarkerHandsTheBrokerOverAndKeepsPfOffUntilDisarmed) {
    const auto bootID = MacSessionProtection::currentBootSessionID();
    ASSERT_TRUE(bootID);
    auto request = Brisko::testing::validRequest();
    request.protection = true;
    runtime->start(checked(request), en0, "wireguard");
    // The line ties the armed state to this boot, which is what lets a later daemon start tell an
    // old marker from a current one.
    EXPECT_EQ(slurp(markerFile()), "armed:" + *bootID + "\n");
    EXPECT_TRUE(selectorCalled("prepare:source:endpoint:port:reply:"));
    auto protection = runtime->protection();
    ASSERT_TRUE(protection);
    ASSERT_FALSE(protection->brokerSettings().empty());
    ASSERT_TRUE(eventually([&] { return !engineStarts().empty(); }));
    auto starts = engineStarts();
    const auto environment = starts[0]["environment"].get<std::vector<std::string>>();
    // The broker's settings reach the engine through its environment, so they must be ready before
    // it is spawned.
    EXPECT_NE(std::find(environment.begin(), environment.end(), "VELKO_SPLIT_GUARD=" + protection->brokerSettings()),
              environment.end());

    // The probe captures the engine (its tunnel link and UDP port) first.
    EXPECT_TRUE(eventually([&] { return executors->await(runtime->probe()); }));
    EXPECT_TRUE(selectorCalled("capture:reply:"));
    EXPECT_TRUE(protection->guardState().captured.has_value());

    runtime->enableDNS();
    EXPECT_EQ(dnsServers().size(), 2u);  // both families for WireGuard
    EXPECT_FALSE(fs::exists(pfToken())) << "pf stays off while the guard protects the session";
    EXPECT_TRUE(executors->await(runtime->confirmProtection()));
    // One unhealthy answer makes the confirmation false and also drops the captured engine.
    guard->answer({{"healthyWithReply:", false}});
    EXPECT_FALSE(executors->await(runtime->confirmProtection()));
    EXPECT_FALSE(protection->guardState().captured.has_value());

    // Disarming removes the marker and hands over to pf in the same call, so the session is not
    // left without either guard.
    runtime->disarmProtection();
    EXPECT_TRUE(protection->guardState().disarmed);
    EXPECT_FALSE(fs::exists(markerFile()));
    EXPECT_TRUE(fs::exists(pfToken())) << "the packet-filter guard takes over at once";

    // Cleared here so that the gate closing looked for below is one made by the way out and not an
    // earlier call.
    guard->clear();
    runtime->disableDNS();
    runtime->stop();
    EXPECT_TRUE(selectorCalled("closeGateWithReply:"));
    EXPECT_FALSE(runtime->protection());
    EXPECT_FALSE(fs::exists(pfToken()));
    EXPECT_TRUE(dnsServers().empty());
}

TEST_F(RuntimeInNamespaceTests, vlessAsksDnsWithoutIPv6AndPfExcludesItsServer) {
    auto request = Brisko::testing::validRequest();
    request.vless = Brisko::testing::validVless();
    runtime->start(checked(request), en0, "vless");
    runtime->enableDNS();
    // One IPv4 server, against the two that WireGuard gets.
    EXPECT_EQ(dnsServers(), std::vector<std::string>{std::string(Brisko::Brand::networkDnsIPv4)});
    // The request asks for no protection, so pf is the guard in use and its token file exists once
    // DNS is on.
    EXPECT_TRUE(fs::exists(pfToken()));
    runtime->disableDNS();
    runtime->stop();
}

// The guard begun beside the engine holds before readiness, and readiness
// runs no second enable; a stop at once, or a DNS step that fails, waits for
// that enable and leaves no rules, token or enable reference behind.
TEST_F(RuntimeInNamespaceTests, theGuardBegunBesideTheEngineIsUndoneByEveryWayOut) {
    const auto anchor = sandbox.pf() / "anchors" / "com.apple@com.velkovpn.desktop";
    // Counts the log lines that are exactly the enable call, so other pfctl calls do not matter.
    auto enables = [&] {
        const auto lines = sandbox.log();
        return std::count(lines.begin(), lines.end(), "pfctl -E");
    };
    // Checks the three traces of an enabled guard: the runtime's token file, the rules under the
    // anchor, and the enable references that pf itself keeps.
    auto nothingLeft = [&] {
        EXPECT_FALSE(fs::exists(pfToken()));
        EXPECT_FALSE(fs::exists(anchor));
        EXPECT_TRUE(fs::is_empty(sandbox.pf() / "tokens"));
    };

    runtime->start(checked(Brisko::testing::validRequest()), en0, "wireguard");
    sandbox.clearLog();
    runtime->beginGuard();
    // beginGuard() returns before the guard is up, so both files are polled for.
    EXPECT_TRUE(eventually([&] { return fs::exists(pfToken()) && fs::exists(anchor); }));
    runtime->enableDNS();
    // The log was cleared after the start, so the single enable is the one from beginGuard(), and
    // enableDNS() took it over instead of making a second.
    EXPECT_EQ(enables(), 1);
    runtime->disableDNS();
    runtime->stop();
    nothingLeft();

    runtime->start(checked(Brisko::testing::validRequest()), en0, "wireguard");
    runtime->beginGuard();
    // No wait comes before this stop, so the enable may still be under way; stop() has to let it
    // finish in order to undo it.
    runtime->stop();
    nothingLeft();

    auto other = platform::DynamicStore::open("other VPN");
    // A temporary store value lasts as long as the session that added it, so this connection must
    // stay open until the test is over.
    ASSERT_TRUE(other && other->addTemporaryValue(MacNetwork::dnsKey, {{"ServerAddresses", {"10.8.0.1"}}}));
    runtime->start(checked(Brisko::testing::validRequest()), en0, "wireguard");
    runtime->beginGuard();
    EXPECT_EQ(failureOf([&] { runtime->enableDNS(); }), HelperFailure::conflictingNetwork);
    // Checked before stop(), so it is the failed DNS step itself that has undone the guard.
    nothingLeft();
    runtime->stop();
}

TEST_F(RuntimeInNamespaceTests, aCollidingNetworkRefusesTheStartBeforeAnythingChanges) {
    writeAll(markerFile(), "armed:B-OLD\n");
    ip("addr add 172.31.254.1/30 dev en1");
    try {
        runtime->start(checked(Brisko::testing::validRequest()), en0, "wireguard");
        ADD_FAILURE() << "a tunnel range in use must refuse the start";
    } catch (const HelperFailureException& error) {
        EXPECT_EQ(error.failure(), HelperFailure::conflictingNetwork);
    }
    // No engine started, the old marker kept and no rule file written: the refusal came before the
    // first change.
    EXPECT_TRUE(engineStarts().empty());
    EXPECT_EQ(slurp(markerFile()), "armed:B-OLD\n");
    EXPECT_FALSE(fs::exists(HelperPaths::state() / "sites.json"));
    // The address must go again, or the second start would be refused like the first.
    ip("addr del 172.31.254.1/30 dev en1");

    // The engine's own tunnel is gone again when stop() returns.
    runtime->start(checked(Brisko::testing::validRequest()), en0, "wireguard");
    EXPECT_TRUE(eventually([&] { return executors->await(runtime->probe()); }));
    runtime->stop();
    // This check throws when the tunnel range is in use, so a tunnel that outlived stop() would be
    // found here. It is what a quick reconnect depends on.
    EXPECT_NO_THROW(MacNetwork::checkCollisions());
}

}  // namespace
}  // namespace SentrelKit::testing
