#include "SentrelKit/HelperService.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "Brisko/Brand.h"
#include "Brisko/CountryRanges.h"
#include "Brisko/HelperFacts.h"
#include "Brisko/HelperReply.h"
#include "Brisko/tests/TunnelFixtures.h"
#include "SentrelKit/HelperFailure.h"
#include "SentrelKit/HelperPaths.h"
#include "SentrelKit/MacNetwork.h"
#include "SentrelKit/tests/DaemonSandbox.h"
#include "SentrelKit/tests/ForeignListener.h"
#include "SentrelKit/tests/GuardTestSupport.h"
#include "platform/Nftables.h"
#include "platform/ProcessRunner.h"
#include "platform/tests/MemoryWriter.h"
#include "platform/tests/NetworkNamespace.h"

extern char** environ;

namespace SentrelKit::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The sandbox laid out as the install plan leaves it, with the real Sentrel
// and the engine stand-in in `current`, the owner 501, and the stand-ins.
class DaemonTests : public ::testing::Test, public DaemonSandbox {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs as root: run as root";
        layOut(VELKO_SENTREL, VELKO_PLOVEK_STANDIN);
        ASSERT_LT(socket.string().size(), 104u);
    }
    void TearDown() override { endAll(); }

    Daemon startServing() {
        auto daemon = startDaemon();
        EXPECT_TRUE(eventually([&] { return client({"exchange", statusCommand()}).status == 0; })) << slurp(daemon.err);
        return daemon;
    }

    // The signed test client as the owner (or with another prefix or executable).
    Outcome client(std::vector<std::string> arguments, const std::vector<std::string>& prefix = asOwner,
                   const std::string& executable = VELKO_TEST_CLIENT) {
        std::vector<std::string> command = prefix;
        command.push_back(executable);
        command.push_back(socket.string());
        command.insert(command.end(), arguments.begin(), arguments.end());
        return runProgram(command);
    }
    Outcome raw(const std::string& body, const std::vector<std::string>& prefix = asOwner) {
        const fs::path file = sandbox.folder / "frame.json";
        spill(file, body, 0644);
        return client({"raw", file.string()}, prefix);
    }
    static std::string statusCommand() { return R"({"version":1,"operation":"status"})"; }
    static std::string policyCommand() {
        return Brisko::HelperCommand(Brisko::HelperCommand::Operation::policy, std::nullopt,
                                     Brisko::testing::validRequest().profile.deviceID, Brisko::RoutingPolicy::initial())
            .encode();
    }
    static std::string connectCommand() {
        Brisko::HelperCommand connect(Brisko::HelperCommand::Operation::connect, Brisko::testing::validRequest());
        return connect.encode();
    }
    json reply(const Outcome& outcome) {
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        auto parsed = json::parse(outcome.out, nullptr, false);
        return parsed.is_object() ? parsed : json::object();
    }
    std::optional<json> dnsEntry() const {
        auto reader = platform::DynamicStore::open("test");
        if (!reader) return std::nullopt;
        return reader->copyValue(MacNetwork::dnsKey);
    }

    DevelopmentTrust trust;
};

// ---- modes ----

TEST_F(DaemonTests, modesPrintTheirFactsAndAnythingElseRunsTheRefusingDaemon) {
    const std::string sentrel = (install / "Sentrel").string();
    auto version = runProgram({sentrel, "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string(Brisko::Brand::version) + "\n");
    EXPECT_FALSE(fs::exists(HelperPaths::runtime())) << "--version touches nothing";

    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"--version", "x"}, {"--Version"}, {"--version=1"}, {"--check", "--check"}, {"x"}}) {
        std::vector<std::string> command = {sentrel};
        command.insert(command.end(), arguments.begin(), arguments.end());
        auto outcome = runProgram(command);
        EXPECT_EQ(outcome.status, 1) << arguments.front();
        EXPECT_EQ(outcome.out, "") << arguments.front();
        EXPECT_EQ(outcome.err, "Sentrel: setupRequired\n") << arguments.front();
    }
    EXPECT_FALSE(fs::exists(HelperPaths::runtime()));

    auto ranges = runProgram({sentrel, "--country-ranges-info"});
    EXPECT_EQ(ranges.status, 0);
    ASSERT_FALSE(ranges.out.empty());
    EXPECT_EQ(ranges.out.find('\n'), ranges.out.size() - 1);
    EXPECT_EQ(ranges.out.find(' '), std::string::npos);
    json expected = json::parse(ranges.out);
    std::vector<std::string> keys;
    for (auto it = expected.begin(); it != expected.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(ranges.out, nlohmann::ordered_json({{"release", std::string(Brisko::CountryRanges::release)},
                                                  {"countries", {"BY", "RU"}},
                                                  {"cidrs", Brisko::CountryRanges::cidrs().size()},
                                                  {"subsetSHA256", std::string(Brisko::CountryRanges::subsetSHA256)}})
                                  .dump() +
                              "\n");

    // The update job with nothing staged and no outcome recorded, and the
    // removal job, which is not part of this helper yet, end with 1.
    EXPECT_EQ(runProgram({sentrel, "--apply-update"}).status, 1);
    EXPECT_EQ(runProgram({sentrel, "--remove-after-trash"}).status, 1);
}

TEST_F(DaemonTests, checkAnswersForTheOwnerOnlyWhileTheDaemonServes) {
    std::vector<std::string> check = asOwner;
    check.push_back((install / "Sentrel").string());
    check.push_back("--check");
    EXPECT_EQ(runProgram(check).status, 1) << "no daemon yet";
    auto daemon = startServing();
    EXPECT_EQ(runProgram(check).status, 0);
    // As root it refuses without connecting (the daemon would refuse root anyway).
    EXPECT_EQ(runProgram({(install / "Sentrel").string(), "--check"}).status, 1);
    stopDaemon(daemon, SIGTERM);
}

// ---- start-up ----

TEST_F(DaemonTests, ownerTextsAndFoldersThatFailStopTheStartWithSetupRequired) {
    struct Row {
        const char* name;
        std::function<void()> prepare;
        int status;
    };
    const fs::path run = HelperPaths::runtime();
    const std::vector<Row> rows = {
        {"500", [&] { spill(install / "owner", "500", 0644); }, 1},
        {"65536", [&] { spill(install / "owner", "65536", 0644); }, 1},
        {"13 bytes", [&] { spill(install / "owner", "          501", 0644); }, 1},
        {"14 bytes", [&] { spill(install / "owner", "           501", 0644); }, 1},
        {"a megabyte", [&] { spill(install / "owner", std::string(1 << 20, ' ') + "501", 0644); }, 1},
        {"a base marker longer than any marker",
         [&] {
             spill(install.parent_path() / "owner", HelperService::ownerMarker(501) + std::string(8192, 'x'), 0644);
         },
         1},
        {"an owner file others may write", [&] { spill(install / "owner", "501\n", 0666); }, 1},
        {"a state marker of another user",
         [&] { spill(HelperPaths::state() / "owner", HelperService::ownerMarker(502), 0644); }, 1},
        {"a run folder 0775",
         [&] {
             fs::create_directories(run);
             ::chmod(run.c_str(), 0775);
         },
         1},
        {"an old run folder without its marker", [&] { fs::create_directories(run); }, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.prepare();
        auto daemon = startDaemon();
        EXPECT_EQ(waitDaemon(daemon), row.status);
        EXPECT_EQ(slurp(daemon.err), "Sentrel: setupRequired\n");
        EXPECT_FALSE(fs::exists(socket));
        // Back to the good layout.
        spill(install / "owner", "501\n", 0644);
        spill(HelperPaths::state() / "owner", HelperService::ownerMarker(501), 0644);
        spill(install.parent_path() / "owner", HelperService::ownerMarker(501), 0644);
        fs::remove_all(run);
    }
}

TEST_F(DaemonTests, aFreshStartMarksItsRunFolderAndServesTheOwnerOnAPrivateSocket) {
    spill(install / "owner", " 501\n", 0644);  // white space around it is fine
    auto daemon = startServing();
    const fs::path marker = HelperPaths::runtime() / "owner";
    EXPECT_EQ(slurp(marker), HelperService::ownerMarker(501));
    struct stat info {};
    ASSERT_EQ(::lstat(marker.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(::lstat(socket.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_uid, 501u);
    EXPECT_EQ(info.st_gid, 0u);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // A fresh status: idle, no error, nothing running, the capabilities.
    auto status = reply(client({"exchange", statusCommand()}));
    EXPECT_EQ(status["version"], 1);
    EXPECT_EQ(status["phase"], "idle");
    EXPECT_FALSE(status.contains("error"));
    EXPECT_EQ(status["routingPolicyVersion"], 5);
    EXPECT_EQ(status["supportsSessionProtection"], true);
    EXPECT_EQ(status["supportsVless"], true);
    EXPECT_EQ(status["supportsDiagnosticTrace"], true);
    ASSERT_TRUE(status.contains("status"));
    EXPECT_FALSE(status["status"].value("ready", true));
    EXPECT_FALSE(status["status"].contains("statistics"));

    // Its own view for the user's side names it, and nft's view of the
    // product's tables wherever nft can list them.
    EXPECT_TRUE(eventually([&] {
        auto facts = Brisko::HelperFacts::read();
        return facts && facts->pid == daemon.pid &&
               (facts->killSwitch.has_value() || !fs::exists(platform::Nftables::program));
    }));

    // A second daemon finds the lock taken and leaves the first alone.
    auto second = startDaemon();
    EXPECT_EQ(waitDaemon(second), 1);
    EXPECT_EQ(slurp(second.err), "Sentrel: busy\n");
    EXPECT_EQ(client({"exchange", statusCommand()}).status, 0);

    // A status leaves no record of its own; the log has started.
    stopDaemon(daemon, SIGTERM);
    EXPECT_TRUE(fs::exists(HelperPaths::state() / "logs"));
}

TEST_F(DaemonTests, theOwnersStaleSocketIsReplacedAndAnotherUsersStopsTheStart) {
    auto first = startServing();
    stopDaemon(first, SIGKILL);  // leaves its socket behind
    ASSERT_TRUE(fs::exists(socket));
    auto second = startServing();
    stopDaemon(second, SIGKILL);

    ASSERT_EQ(::lchown(socket.c_str(), 502, 0), 0);
    auto third = startDaemon();
    EXPECT_EQ(waitDaemon(third), 1);
    EXPECT_EQ(slurp(third.err), "Sentrel: setupRequired\n");
}

// The socket step's two faces: a system out of descriptors is the service's
// problem, a path that cannot be bound is the installation's.
TEST(HelperServiceSocket, noSocketIsServiceUnavailableAndAnUnbindablePathSetupRequired) {
    platform::testing::TempFolder folder;
    const auto code = [](const std::function<void()>& step) -> std::string {
        try {
            step();
        } catch (const HelperFailureException& failure) {
            return std::string(toString(failure.failure()));
        }
        return "";
    };
    const fs::path path = folder / "control.sock";
    EXPECT_EQ(code([&] { HelperService::bindSocket(folder / "missing" / "control.sock", ::geteuid()); }),
              "setupRequired");

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowest = ::dup(0);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest);  // no descriptor left to make
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const std::string exhausted = code([&] { HelperService::bindSocket(path, ::geteuid()); });
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(exhausted, "serviceUnavailable");
    EXPECT_FALSE(fs::exists(path));

    auto bound = HelperService::bindSocket(path, ::geteuid());
    EXPECT_TRUE(bound.valid());
}

// ---- the socket's boundaries ----

TEST_F(DaemonTests, refusedPeersAndFramesAreClosedWithoutAByte) {
    auto daemon = startServing();
    const fs::path unsigned_ = sandbox.folder / "unsigned-client";
    fs::copy_file(VELKO_TEST_CLIENT, unsigned_);
    ::chmod(unsigned_.c_str(), 0755);
    ::chmod(sandbox.folder.path().c_str(), 0755);

    EXPECT_EQ(client({"exchange", statusCommand()}, asOwner, unsigned_.string()).status, 2) << "unsigned";
    EXPECT_EQ(client({"exchange", statusCommand()}, asOther).status, 2) << "another user";
    EXPECT_EQ(client({"length", "0"}).status, 3);
    EXPECT_EQ(client({"length", "65537"}).status, 3);
    auto unknownKey = raw(R"({"version":1,"operation":"status","extra":true})");
    EXPECT_EQ(unknownKey.status, 3);
    EXPECT_EQ(unknownKey.out, "");
    // A policy with a key it does not know is a decoding error: closed, unanswered.
    auto policy = json::parse(policyCommand());
    ASSERT_EQ(reply(raw(policy.dump())).value("phase", ""), "idle") << "the well-formed policy is answered";
    policy["policy"]["surprise"] = 1;
    EXPECT_EQ(raw(policy.dump()).status, 3);

    // A connect of version 1 gets the base reply with the version error.
    auto oldConnect = json::parse(connectCommand());
    oldConnect["version"] = 1;
    auto refused = reply(raw(oldConnect.dump()));
    EXPECT_EQ(refused["error"], "unsupportedRoutingPolicy");
    EXPECT_EQ(refused["phase"], "idle");
    EXPECT_EQ(refused["routingPolicyVersion"], 5);

    // Still serving the owner's signed client.
    EXPECT_EQ(client({"exchange", statusCommand()}).status, 0);
    stopDaemon(daemon, SIGTERM);
}

TEST_F(DaemonTests, aConnectionSharedWithAnotherProcessOfTheOwnerIsClosedWithoutAByte) {
    auto daemon = startServing();
    const fs::path file = sandbox.folder / "frame.json";
    spill(file, statusCommand(), 0644);
    // The signed peer writes the command while another process holds its end
    // and could read the reply.
    auto shared = client({"shared", file.string()});
    EXPECT_EQ(shared.status, 3) << shared.err;
    EXPECT_EQ(shared.out, "");
    // Another process wrote the command and left before it was read: nobody
    // but the signed peer holds the end by then, but it did not write it.
    auto written = client({"childwrites", file.string()});
    EXPECT_EQ(written.status, 3) << written.err;
    EXPECT_EQ(written.out, "");
    // The same frame from the peer alone is answered.
    EXPECT_EQ(reply(raw(statusCommand())).value("phase", ""), "idle");
    stopDaemon(daemon, SIGTERM);
}

TEST_F(DaemonTests, aWriterForgedFromANamespaceOfItsOwnIsClosedWithoutAByte) {
    auto daemon = startServing();
    const fs::path file = sandbox.folder / "frame.json";
    spill(file, statusCommand(), 0644);
    const fs::path forger = sandbox.folder / "forger";
    fs::copy_file(VELKO_TEST_CLIENT, forger);
    ::chmod(forger.c_str(), 0755);
    ::chmod(sandbox.folder.path().c_str(), 0755);
    // The owner's unsigned process makes a user and pid namespace; its pid 1
    // connects and becomes the signed client, while the child names pid 1 as
    // the writer of the command and takes the connection back for the reply.
    // (Silent connections queue ahead of pid 1's, so it is signed when its
    // turn comes.)
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto forged = client({"nsforge", file.string(), VELKO_TEST_CLIENT}, asOwner, forger.string());
        EXPECT_EQ(forged.status, 0) << "attempt " << attempt << " (1: answered, 2: could not start): " << forged.err;
    }
    EXPECT_EQ(client({"exchange", statusCommand()}).status, 0);
    stopDaemon(daemon, SIGTERM);
}

// A client started as the owner in the background, ended with the test. A
// tracer that is this process lets every stop of it go on.
class BackgroundClient {
public:
    explicit BackgroundClient(std::vector<std::string> command) {
        std::vector<char*> argv;
        for (auto& argument : command) argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~BackgroundClient() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    BackgroundClient(const BackgroundClient&) = delete;
    BackgroundClient& operator=(const BackgroundClient&) = delete;
    int wait() {
        int status = 0;
        for (;;) {
            if (::waitpid(pid_, &status, 0) < 0) {
                if (errno == EINTR) continue;
                return -1;
            }
            if (!WIFSTOPPED(status)) break;
            ::ptrace(PTRACE_CONT, pid_, nullptr, WSTOPSIG(status));
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
};

// A folder the owner may write, for what the owner's processes leave there.
fs::path ownersFolder(const fs::path& parent) {
    const fs::path folder = parent / "owner";
    fs::create_directories(folder);
    ::chown(folder.c_str(), 501, 501);
    ::chmod(parent.c_str(), 0755);
    return folder;
}

std::vector<std::string> asOwnerRunning(std::vector<std::string> command) {
    std::vector<std::string> full = asOwner;
    full.insert(full.end(), command.begin(), command.end());
    return full;
}

TEST_F(DaemonTests, aSignedClientLeftDumpableIsClosedWhateverTheOwnersProcessesWroteIntoIt) {
    auto daemon = startServing();
    const fs::path file = ownersFolder(sandbox.folder.path()) / "victim";
    BackgroundClient victim(asOwnerRunning({VELKO_TEST_CLIENT, socket.string(), "memory", file.string()}));
    ASSERT_TRUE(eventually([&] { return fs::exists(file); }));
    // An unsigned process of the owner writes the command into the signed
    // client's memory, no tracer needed, and the client sends it.
    ASSERT_EQ(platform::testing::writeIntoAnnouncedMemory(501, file, statusCommand()), 0)
        << "the owner's process could not write into the client";
    EXPECT_EQ(victim.wait(), 3) << "0: the command was answered";
    EXPECT_EQ(client({"exchange", statusCommand()}).status, 0);
    stopDaemon(daemon, SIGTERM);
}

TEST_F(DaemonTests, aClientAnsweredOnceIsClosedOnceTracedGivenAnonymousCodeOrStartedAgainUnderAPreload) {
    auto daemon = startServing();
    const fs::path file = ownersFolder(sandbox.folder.path()) / "frame.json";
    spill(file, statusCommand(), 0644);
    for (const std::string kind : {"traced", "anonymous", "preload"}) {
        fs::remove(file.string() + ".pid");
        BackgroundClient changed(asOwnerRunning({VELKO_TEST_CLIENT, socket.string(), "after", file.string(), kind}));
        if (kind == "traced") {
            ASSERT_TRUE(eventually([&] { return fs::exists(file.string() + ".pid"); }));
            pid_t pid = 0;
            std::ifstream(file.string() + ".pid") >> pid;
            ASSERT_EQ(::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr), 0);
        }
        EXPECT_EQ(changed.wait(), 3) << kind << " (0: answered again, 6: not answered at first)";
    }
    EXPECT_EQ(client({"exchange", statusCommand()}).status, 0);
    stopDaemon(daemon, SIGTERM);
}

TEST_F(DaemonTests, aClientWhosePreloadHidesInAPrivateCopyOfTheCLibraryIsClosedWithoutAByte) {
    auto daemon = startServing();
    const fs::path folder = ownersFolder(sandbox.folder.path());
    const fs::path file = folder / "frame.json";
    spill(file, statusCommand(), 0644);
    // Outside the build tree, whose files a development build takes as the
    // system's: only its disguise could pass it.
    const fs::path library = folder / "evil.so";
    fs::copy_file(VELKO_DISGUISED_PRELOAD, library);
    ::chmod(library.c_str(), 0755);
    auto prefix =
        asOwnerRunning({"/usr/bin/env", "LD_PRELOAD=" + library.string(), "ASAN_OPTIONS=verify_asan_link_order=0"});
    auto disguised = client({"raw", file.string()}, prefix);
    EXPECT_EQ(disguised.status, 3) << disguised.err;
    EXPECT_EQ(disguised.out, "");
    EXPECT_EQ(client({"exchange", statusCommand()}).status, 0);
    stopDaemon(daemon, SIGTERM);
}

#ifdef VELKO_HIDING_PRELOAD
TEST_F(DaemonTests, theAppsProgramWithCodeHiddenInAnonymousMemoryIsClosedWithoutAnAnswer) {
    auto daemon = startServing();
    auto app = [&](bool hidingCode) {
        std::vector<std::string> command = asOwnerRunning({"/usr/bin/env"});
        if (hidingCode)
            command.insert(command.end(), {"LD_PRELOAD=" + std::string(VELKO_HIDING_PRELOAD),
                                           "ASAN_OPTIONS=verify_asan_link_order=0"});
        command.insert(command.end(), {VELKO_GUARD_APP_PEER, "helper", socket.string()});
        return runProgram(command);
    };
    auto hidden = app(true);
    EXPECT_EQ(hidden.status, 3) << hidden.err;
    auto plain = app(false);
    EXPECT_EQ(plain.status, 0) << plain.err;
    stopDaemon(daemon, SIGTERM);
}
#endif

TEST_F(DaemonTests, silentConnectionsOfOneProcessLeavePermitsForAnother) {
    auto daemon = startServing();
    // Three times the permits from one signed process, silent until the
    // helper closes them; then a status from another process of the owner,
    // within its own exchange deadline.
    auto flooded = client({"flood", "24", statusCommand()});
    EXPECT_EQ(flooded.status, 0) << flooded.err;
    stopDaemon(daemon, SIGTERM);
}

// Eight silent clients hold the permits until a ninth waits for one: then
// they give them back, closed unanswered, and the ninth is answered.
TEST_F(DaemonTests, eightSilentClientsHoldThePermitsUntilANinthWaitsForOne) {
    auto daemon = startServing();
    std::vector<std::thread> silent;
    std::vector<Outcome> outcomes(8);
    for (int i = 0; i < 8; ++i) silent.emplace_back([&, i] { outcomes[i] = client({"silent"}); });
    // Give the eight time to be accepted before the ninth.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto ninth = client({"exchange", statusCommand()});
    for (auto& thread : silent) thread.join();
    for (const auto& outcome : outcomes) EXPECT_EQ(outcome.status, 3) << "closed unanswered";
    EXPECT_EQ(ninth.status, 0) << ninth.err;
    stopDaemon(daemon, SIGTERM);
}

TEST_F(DaemonTests, whileTheRemovalJobIsSetUpOnlyStatusDisconnectAndDiagnosticsAreServed) {
    auto daemon = startServing();
    spill(Brisko::Brand::removalDaemonPath(), "<plist/>", 0644);
    const std::string device = Brisko::testing::validRequest().profile.deviceID.toString();
    for (const std::string& command :
         {connectCommand(), policyCommand(),
          std::string(R"({"version":1,"operation":"disarmProtection","deviceID":")") + device + "\"}",
          std::string(R"({"version":1,"operation":"siteCheck","siteURL":"https://example.com/","deviceID":")") +
              device + "\"}",
          std::string(R"({"version":1,"operation":"updateStatus"})")}) {
        auto answer = reply(raw(command));
        EXPECT_EQ(answer.value("error", ""), "busy") << command << " " << slurp(daemon.err);
    }
    for (const std::string& command :
         {statusCommand(), std::string(R"({"version":1,"operation":"disconnect","deviceID":")") + device + "\"}",
          std::string(R"({"version":1,"operation":"diagnostics"})"),
          std::string(R"({"version":1,"operation":"diagnosticsPage","offset":0})")}) {
        auto answer = reply(raw(command));
        EXPECT_FALSE(answer.contains("error")) << command << " " << answer.dump();
    }
    auto page = reply(raw(R"({"version":1,"operation":"diagnosticsPage","offset":0})"));
    EXPECT_TRUE(page.contains("diagnosticPage"));
    // The command's decoding wants an offset: without one it is closed unanswered.
    EXPECT_EQ(raw(R"({"version":1,"operation":"diagnosticsPage"})").status, 3);
    stopDaemon(daemon, SIGTERM);
}

// ---- the tunnel through the real daemon ----

TEST_F(DaemonTests, connectDisconnectRebuildAndTermination) {
    auto daemon = startServing();
    EXPECT_EQ(reply(client({"exchange", connectCommand()}))["phase"], "connecting");
    ASSERT_TRUE(eventually([&] { return reply(client({"exchange", statusCommand()}))["phase"] == "connected"; }));
    EXPECT_TRUE(dnsEntry().has_value());
    EXPECT_TRUE(eventually([&] {
        return reply(client({"exchange", statusCommand()}))["status"].contains("statistics");
    }));
    // Connected, with its engine asked for statistics and health, the helper
    // has not loaded libcurl and what it brings: only an update reaches them.
    {
        const std::string maps = slurp("/proc/" + std::to_string(daemon.pid) + "/maps");
        ASSERT_NE(maps.find("libc.so"), std::string::npos);
        for (const char* library : {"libcurl", "libssl", "libgssapi", "libldap", "libssh", "libnghttp2", "librtmp"})
            EXPECT_EQ(maps.find(library), std::string::npos) << library;
    }

    // A killed engine is started again at a later tick.
    auto engines = [&] { return enginesRunning(); };
    auto before = engines();
    ASSERT_EQ(before.size(), 1u);
    ::kill(before[0], SIGKILL);
    EXPECT_TRUE(eventually([&] {
        auto now = engines();
        return now.size() == 1 && now[0] != before[0];
    }));
    EXPECT_TRUE(eventually([&] { return reply(client({"exchange", statusCommand()}))["phase"] == "connected"; }));

    const std::string device = Brisko::testing::validRequest().profile.deviceID.toString();
    auto disconnected = reply(
        client({"exchange", std::string(R"({"version":1,"operation":"disconnect","deviceID":")") + device + "\"}"}));
    EXPECT_EQ(disconnected["phase"], "idle");
    EXPECT_FALSE(dnsEntry().has_value());
    EXPECT_TRUE(engines().empty());

    // SIGTERM while connected: the engine stops and the daemon exits 0.
    reply(client({"exchange", connectCommand()}));
    ASSERT_TRUE(eventually([&] { return reply(client({"exchange", statusCommand()}))["phase"] == "connected"; }));
    ::kill(daemon.pid, SIGTERM);
    EXPECT_EQ(waitDaemon(daemon), 0);
    EXPECT_TRUE(engines().empty());
    EXPECT_FALSE(dnsEntry().has_value());
}

// The helper's facts in a network namespace of the test, so that the tables
// it lists are the namespace's: written once it has started, then not again
// while nothing happens (no timer: longer than the ten seconds it once
// waited between listings and five of its ticks), after each table change
// of its own (the egress guard of an unprotected connect, gone again at the
// disconnect) without anyone asking, and, for a table it did not make, once
// a peer asks: the answer comes after they are written.
TEST_F(DaemonTests, theFactsFollowTheHelpersTableChangesAndWhenAskedAndStayUnwrittenWhileIdle) {
    std::string why;
    if (!platform::testing::enterPrivateNetwork(why)) GTEST_SKIP() << why;
    if (!fs::exists(platform::Nftables::program)) GTEST_SKIP() << "no nft";
    platform::testing::PeerNamespace peer;
    platform::testing::joinPeer(peer, "192.168.1.10", "192.168.1.1");
    platform::testing::ipCommand("route add default via 192.168.1.1 dev en0");
    // The egress guard in nftables, as on a machine without pfctl.
    fs::remove(sandbox.tools / "sbin" / "pfctl");
    auto daemon = startServing();
    std::optional<Brisko::HelperFacts::Facts> facts;
    const auto published = [&] {
        facts = Brisko::HelperFacts::read();
        return facts && facts->pid == daemon.pid && facts->killSwitch && facts->egressGuard;
    };
    ASSERT_TRUE(eventually(published)) << slurp(daemon.err);
    EXPECT_FALSE(facts->egressGuard->loaded);
    const auto first = facts->observedAtMs;
    struct stat before {};
    ASSERT_EQ(::stat(Brisko::HelperFacts::path().c_str(), &before), 0);
    std::this_thread::sleep_for(std::chrono::seconds(11));
    struct stat after {};
    ASSERT_EQ(::stat(Brisko::HelperFacts::path().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "written again while idle";
    ASSERT_TRUE(published());
    EXPECT_EQ(facts->observedAtMs, first);

    reply(client({"exchange", connectCommand()}));
    ASSERT_TRUE(eventually([&] { return reply(client({"exchange", statusCommand()}))["phase"] == "connected"; }));
    EXPECT_TRUE(eventually([&] { return published() && facts->egressGuard->loaded; }))
        << "the egress guard's table is not in the facts";
    const std::string device = Brisko::testing::validRequest().profile.deviceID.toString();
    reply(client({"exchange", std::string(R"({"version":1,"operation":"disconnect","deviceID":")") + device + "\"}"}));
    EXPECT_TRUE(eventually([&] { return published() && !facts->egressGuard->loaded; }))
        << "the egress guard's table is still in the facts";

    ASSERT_TRUE(published());
    ASSERT_FALSE(facts->killSwitch->loaded);
    platform::testing::runOrThrow({"/usr/sbin/nft", "add", "table", "inet", "velko_guard"});
    EXPECT_EQ(reply(client({"exchange", R"({"version":1,"operation":"helperFacts"})"}))["phase"], "idle");
    ASSERT_TRUE(published());
    EXPECT_TRUE(facts->killSwitch->loaded) << "not written before the answer";
    stopDaemon(daemon, SIGTERM);
}

// Another user that holds every TCP port of the kernel's ephemeral range
// (made small in a network namespace of the test, so that it can) does not
// keep the tunnel from "connected": the engine's controller and the helper's
// end of each connection to it are on ports only root may bind. Nothing of
// a request reaches the holder.
TEST_F(DaemonTests, anotherUserHoldingTheWholeEphemeralRangeDoesNotKeepTheTunnelDown) {
    std::string why;
    if (!platform::testing::enterPrivateNetwork(why)) GTEST_SKIP() << why;
    platform::testing::PeerNamespace peer;
    platform::testing::joinPeer(peer, "192.168.1.10", "192.168.1.1");
    platform::testing::ipCommand("route add default via 192.168.1.1 dev en0");
    spill("/proc/sys/net/ipv4/ip_local_port_range", "40000 40063", 0644);
    auto holder = ForeignListener::holdingRange(502, 40000, 40063);
    ASSERT_TRUE(holder.listening());
    ASSERT_FALSE(anEphemeralPortIsFree()) << "the range is not all held";
    auto daemon = startServing();
    reply(client({"exchange", connectCommand()}));
    EXPECT_TRUE(eventually([&] {
        return reply(client({"exchange", statusCommand()}))["phase"] == "connected";
    })) << slurp(daemon.err);
    stopDaemon(daemon, SIGTERM);
    EXPECT_EQ(holder.finish(), 0) << "a byte of a request reached the holder";
}

TEST_F(DaemonTests, aFifoInTheOwnersBundleStallsNeitherTheTickNorTheUpdateController) {
    // The owner can write the installed bundle: a FIFO where the Trash
    // monitor reads the property list must not hold a root thread.
    const fs::path contents = Brisko::Brand::appPath() / "Contents";
    fs::create_directories(contents);
    ASSERT_EQ(::mkfifo((contents / "Info.plist").c_str(), 0644), 0);
    for (const fs::path& path : {Brisko::Brand::appPath(), contents, contents / "Info.plist"})
        ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0);
    auto daemon = startServing();
    reply(client({"exchange", connectCommand()}));
    ASSERT_TRUE(eventually([&] { return reply(client({"exchange", statusCommand()}))["phase"] == "connected"; }));
    auto before = enginesRunning();
    ASSERT_EQ(before.size(), 1u);
    ::kill(before[0], SIGKILL);
    EXPECT_TRUE(eventually([&] {
        auto now = enginesRunning();
        return now.size() == 1 && now[0] != before[0];
    })) << "a killed engine is noticed at a later tick";
    auto update = reply(raw(R"({"version":1,"operation":"updateStatus"})"));
    EXPECT_FALSE(update.contains("error")) << update.dump();
    stopDaemon(daemon, SIGTERM);
}

TEST_F(DaemonTests, afterSigkillTheStoreDropsTheEntryAndTheNextStartReleasesThePfToken) {
    auto daemon = startServing();
    reply(client({"exchange", connectCommand()}));
    ASSERT_TRUE(eventually([&] { return reply(client({"exchange", statusCommand()}))["phase"] == "connected"; }));
    ASSERT_TRUE(dnsEntry().has_value());
    const fs::path token = HelperPaths::state() / "pf-token";
    ASSERT_TRUE(fs::exists(token)) << "unprotected: the packet-filter guard is on";
    stopDaemon(daemon, SIGKILL);
    EXPECT_TRUE(eventually([&] { return !dnsEntry().has_value(); }));
    ASSERT_EQ(enginesRunning().size(), 1u) << "the engine outlives a daemon killed outright";
    auto next = startServing();
    // Status answers while the start-up's clean-ups run; a command that acts
    // on the machine is answered only after them.
    const Brisko::HelperCommand disconnect(Brisko::HelperCommand::Operation::disconnect, std::nullopt,
                                           Brisko::testing::validRequest().profile.deviceID);
    EXPECT_EQ(reply(client({"exchange", disconnect.encode()}))["phase"], "idle");
    EXPECT_TRUE(enginesRunning().empty()) << "the next start ends the engine left behind";
    EXPECT_FALSE(fs::exists(token));
    EXPECT_NE(slurp(sandbox.logFile()).find("pfctl -X"), std::string::npos);
    stopDaemon(next, SIGTERM);
}

TEST(HelperServiceRules, aWakeIsFiveSecondsMoreOnTheContinuousClock) {
    using std::chrono::milliseconds;
    EXPECT_TRUE(HelperService::detectedSystemWake(milliseconds(7000), milliseconds(2000)));
    EXPECT_FALSE(HelperService::detectedSystemWake(milliseconds(6900), milliseconds(2000)));
    EXPECT_FALSE(HelperService::detectedSystemWake(milliseconds(2000), milliseconds(2000)));
}

TEST(HelperServiceRules, ownerTexts) {
    for (const auto& [text, owner] :
         std::vector<std::pair<std::string, std::optional<std::uint32_t>>>{{" 501\n", 501},
                                                                           {"65535", 65535},
                                                                           {"500", std::nullopt},
                                                                           {"65536", std::nullopt},
                                                                           {"12345678901 ", std::nullopt},
                                                                           {"0501", 501},
                                                                           {"000000000501", 501},
                                                                           {"000", std::nullopt},
                                                                           {"", std::nullopt},
                                                                           {"5 01", std::nullopt},
                                                                           {"+501", std::nullopt},
                                                                           {"-501", std::nullopt},
                                                                           {"501\n\n\n\n\n\n\n\n", 501},
                                                                           {"501\n\n\n\n\n\n\n\n\n\n", std::nullopt}}) {
        std::optional<std::uint32_t> parsed;
        try {
            parsed = HelperService::parseOwner(text);
        } catch (const HelperFailureException& failure) {
            EXPECT_EQ(failure.failure(), HelperFailure::setupRequired);
        }
        EXPECT_EQ(parsed, owner) << text;
    }
}

}  // namespace
}  // namespace SentrelKit::testing
