// The real velko binary as a process: without any app, against a running
// endpoint with a scripted host, against raw listeners that misbehave, and
// the background start from a test bundle.
#include "desktop/cli/Args.h"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "Brisko/Brand.h"
#include "Brisko/SetupIdentity.h"
#include "api/runtime/testing/TestServer.h"
#include "desktop/agent/Transport.h"
#include "desktop/agent/tests/AgentEndpoint.h"
#include "platform/AtomicFile.h"
#include "platform/CodeSignature.h"
#include "platform/ProcessRunner.h"
#include "platform/tests/BuildTree.h"
#include "platform/tests/TempFolder.h"

// Handed to posix_spawn by the tests that start a helper or listener, which so inherit this
// process's environment. The runs of velko get a list of their own instead.
extern char** environ;

namespace {

using kestrow_agent::testing::AgentEndpoint;
using kestrow_agent::testing::frameHeader;
using kestrow_agent::testing::frameOf;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What one finished run left behind. The fields stand in the order velko() fills them from the
// process result, so moving one means changing that return as well.
struct VelkoRun {
    int status = -1;
    std::string out;
    std::string err;
    // Parses the output afresh on each call and throws when it is not JSON, which fails the
    // calling test. The result is a temporary object, so indexing a key it lacks yields null: a
    // check with is_null() passes for an absent member as well as for an explicit null.
    json reply() const { return json::parse(out); }
};

// velko with exactly this environment: its agent folder, a sandbox root
// where no helper listens unless a test puts one there.
VelkoRun velko(const std::vector<std::string>& arguments, const fs::path& agentFolder, const fs::path& systemRoot,
               const std::string& executable = VELKO_BINARY, const std::string& workingDirectory = "",
               const std::vector<std::string>& extra = {}) {
    // HOME and SHELL are not among the three variables set here. A test whose command needs a home
    // passes one in extra, which is appended after them.
    platform::ProcessRequest request;
    request.executable = executable;
    request.arguments = arguments;
    request.environment = {"VELKO_AGENT_FOLDER=" + agentFolder.string(), "VELKO_SYSTEM_ROOT=" + systemRoot.string(),
                           "PATH=/usr/bin:/bin"};
    request.environment.insert(request.environment.end(), extra.begin(), extra.end());
    // Keeps a hung velko from blocking the suite. It has to stay well above the slowest run here,
    // the one against a silent endpoint, which takes at least 9 s.
    request.deadline = platform::Deadline::after(120s);
    request.workingDirectory = workingDirectory;
    auto result = platform::runProcess(request);
    return {result.exitCode, result.standardOutput, result.standardError};
}

// The agent folder is named but not created, so there is no socket to connect to. GoogleTest
// builds a new fixture for each test, and with it a new temporary root.
class NoApp : public ::testing::Test {
protected:
    VelkoRun run(const std::vector<std::string>& arguments) {
        return velko(arguments, temp.path() / "agent", temp.path());
    }
    platform::testing::TempFolder temp;
};

TEST_F(NoApp, HelpAndCommandLineErrors) {
    // The help as users and agents have always read it, line for line: the
    // four lines of the sites, apps, protection and routing commands come
    // before the title, without the "velko " prefix.
    const std::string help =
        "sites list | add URL | remove URL | check URL | open URL | managed on|off\n"
        "apps list | add PATH | remove PATH — Apps without VPN (.app on macOS, .exe or folder on Windows)\n"
        "protection on|off — configure the session kill switch; restore-internet ends the protected session\n"
        "routing on|off — global BY/RU, Sites and Apps split routing; saved choices are preserved\n"
        "velko — local Велко VPN control for macOS and Windows\n"
        "\n"
        "velko capabilities|status|doctor [--json]\n"
        "velko connect|disconnect [--wait 30] [--request-id UUID] [--json]\n"
        "velko operation UUID [--json]\n"
        "velko usage [--seconds 10] [--json]\n"
        "velko egress --expect-ip ADDRESS [--json]\n"
        "velko skill status|install|remove codex|claude [--json]\n"
        "velko cli install|remove [--json]\n"
        "\n"
        "Run as the app's user. Routine control needs no administrator privileges.\n"
        "Exit: 0 success; 1 unavailable/not verified/failed; 2 invalid arguments; 3 pending.\n"
        "Timeouts do not cancel changes; use operation UUID to retrieve the result.\n"
        "velko diagnostics [output.zip] — save diagnostic ZIP without starting the app\n";
    // No argument at all, the bare word and the option give the same text on standard output, with
    // exit 0 and nothing on standard error.
    for (const auto& arguments : std::vector<std::vector<std::string>>{{}, {"help"}, {"--help"}}) {
        auto result = run(arguments);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, help);
        EXPECT_EQ(result.err, "");
    }
    // One reply serves all the malformed command lines below. It is compared as text, so key
    // order, the explicit nulls and the closing line feed are part of the contract. operationId
    // stays null even when the rejected line carried a valid --request-id, as the sites case does.
    const std::string invalid =
        R"({"schemaVersion":3,"ok":false,"operationId":null,"outcome":"failed","state":null,"error":{"code":"invalid_arguments","nextAction":"Inspect velko doctor --json and Велко VPN Settings."}})"
        "\n";
    // The cases sit at the edges of the rules. --wait refuses 0 and 121, and --seconds refuses 61,
    // while 60 is accepted in a later test. An option is refused on a command that does not take
    // it, and twice on one that does. Words are case sensitive, so ON is not on. When --json
    // stands where the value of --wait belongs, the error is still printed as JSON.
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"-h", "--json"},
             {"connect", "--wait", "--json"},
             {"connect", "--wait", "0", "--json"},
             {"connect", "--wait", "121", "--json"},
             {"connect", "--wait", "-7", "--json"},
             {"connect", "--wait", "", "--json"},
             {"connect", "--json", "--wait"},
             {"connect", "--json", "--json"},
             {"status", "--wait", "5", "--json"},
             {"apps", "list", "--wait", "5", "--json"},
             {"sites", "list", "--request-id", "3f2504e0-4f89-41d3-9a0c-0305e82c3301", "--json"},
             {"usage", "--seconds", "61", "--json"},
             {"status", "--seconds", "5", "--json"},
             {"usage", "--expect-ip", "1.2.3.4", "--json"},
             {"egress", "--expect-ip", "256.1.1.1", "--json"},
             {"connect", "--request-id", "not-a-uuid", "--json"},
             {"routing", "ON", "--json"},
             {"protection", "yes", "--json"},
             {"a", "b", "c", "d", "--json"},
             {"egress", "--json"},
             {"bypass", "--bogus", "--json"},
         }) {
        auto result = run(arguments);
        EXPECT_EQ(result.status, 2) << arguments[0] << " " << (arguments.size() > 1 ? arguments[1] : "");
        EXPECT_EQ(result.out, invalid) << arguments[0];
    }
    // Without --json the same error takes two lines: the outcome, then the code and the next
    // action joined by a colon. It also shows that -h is not a spelling of help.
    auto plain = run({"-h"});
    EXPECT_EQ(plain.out, "failed\ninvalid_arguments: Inspect velko doctor --json and Велко VPN Settings.\n");
    EXPECT_EQ(plain.status, 2);
}

TEST_F(NoApp, RetiredWordsCapabilitiesAndNoApp) {
    // The first word alone decides: bypass has nothing after it and filtering has two words, yet
    // both get the same answer. The exit status is 1, not the 2 of a malformed line, so a script
    // can tell a removed command from a typing error.
    for (const auto& arguments : std::vector<std::vector<std::string>>{{"bypass"}, {"filtering", "on", "x"}}) {
        auto result = run(arguments);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out,
                  "failed\nunsupported_command: Legacy filtering and bypass commands were removed. Use routing on|off "
                  "for the global split-routing switch and sites for saved exceptions.\n");
    }
    auto capabilities = run({"capabilities", "--json"});
    EXPECT_EQ(capabilities.status, 0);
    auto state = capabilities.reply()["state"];
    EXPECT_EQ(state["platform"], "macos");
    // The count and the first entry are pinned, so adding or removing a command means changing
    // this number too.
    EXPECT_EQ(state["commands"].size(), 25u);
    EXPECT_EQ(state["commands"][0], "protection on|off");
    EXPECT_EQ(state["maxWaitSeconds"], 120);
    // nlohmann::json keeps object keys sorted, so dump() starts with the smallest one. The 12
    // characters are the brace, the quoted word of 10 and the colon; a new member sorting before
    // commands would break this.
    EXPECT_EQ(state.dump().substr(0, 12), R"({"commands":)");

    // No app, not inside a bundle: nothing is launched and the id is kept.
    const std::string id = "{3F2504E0-4F89-41D3-9A0C-0305E82C3301}";
    // The id is given in braces and capitals and must come back exactly so. A caller matches the
    // reply to its own string, so velko may accept this form but not normalise it.
    for (const char* word : {"connect", "disconnect"}) {
        auto result = run({word, "--request-id", id, "--json"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.reply()["error"]["code"], "app_not_running");
        EXPECT_EQ(result.reply()["operationId"], id);
    }
    auto routing = run({"routing", "on", "--json"});
    EXPECT_EQ(routing.reply()["error"]["code"], "app_not_running");
    // With no --request-id velko makes an id itself and reports it even though nothing was sent.
    EXPECT_TRUE(kestrow_agent::protocol::is_uuid(routing.reply()["operationId"].get<std::string>()));
    std::string generated = routing.reply()["operationId"];
    // In the 8-4-4-4-12 layout, index 14 is the first digit of the third group: 8 digits, a dash,
    // 4 digits and a dash come before it. That digit is the UUID version, so 4 means a random one.
    EXPECT_EQ(generated[14], '4');
    // The cast matters because isupper is undefined for a negative char value.
    for (char c : generated) EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c)));
    // status without app or helper: the helper-only state shape.
    auto status = run({"status", "--json"});
    // Being unable to observe the app counts as a failure for the exit status, although the reply
    // still carries a state. operationId is null because status changes nothing that could be
    // asked about later.
    EXPECT_EQ(status.status, 1);
    EXPECT_EQ(status.reply()["error"]["code"], "app_not_running");
    EXPECT_EQ(status.reply()["state"]["appRunning"], false);
    EXPECT_EQ(status.reply()["state"]["network"]["error"], "helper_unavailable");
    EXPECT_TRUE(status.reply()["operationId"].is_null());
    // Both command lines are valid, 60 being the longest measurement accepted, so the error is
    // about the connection and not the arguments. Each reply still says why the network state is
    // unknown.
    for (auto words : {std::vector<std::string>{"usage", "--seconds", "60", "--json"},
                       std::vector<std::string>{"egress", "--expect-ip", "203.0.113.7", "--json"}}) {
        auto measured = run(words);
        EXPECT_EQ(measured.reply()["error"]["code"], "not_connected") << words[0];
        EXPECT_EQ(measured.reply()["state"]["network"]["error"], "helper_unavailable") << words[0];
    }
}

class WithEndpoint : public ::testing::Test {
protected:
    // Start and wait belong together: a velko run before the endpoint is ready would report a
    // missing app. A failed ASSERT in SetUp makes GoogleTest skip the test body.
    void SetUp() override {
        endpoint.start();
        ASSERT_TRUE(endpoint.waitUntilReady());
    }
    // Uses the folder the endpoint listens in, and the endpoint's temporary folder as the system
    // root. The working directory matters only to commands that take a relative path.
    VelkoRun run(const std::vector<std::string>& arguments, const std::string& workingDirectory = "") {
        return velko(arguments, endpoint.folder, endpoint.temp.path(), VELKO_BINARY, workingDirectory);
    }
    AgentEndpoint endpoint;
};

TEST_F(WithEndpoint, StatusDoctorAndChanges) {
    auto status = run({"status", "--json"});
    EXPECT_EQ(status.status, 0) << status.out;
    EXPECT_EQ(status.reply()["outcome"], "observed");
    EXPECT_EQ(status.reply()["state"]["appRunning"], true);

    // The whole object is compared, so an added or missing check fails too. False and null differ:
    // connected is known to be false, while dnsReady has no answer yet. The double braces around
    // state make nlohmann::json build an object rather than a two-element array.
    auto doctor = run({"doctor", "--json"});
    EXPECT_EQ(doctor.reply()["state"]["checks"], json({{"appRunning", true},
                                                       {"connected", false},
                                                       {"dnsReady", nullptr},
                                                       {"helperAvailable", true},
                                                       {"routingPending", false},
                                                       {"egressGuard", {{"state", "unknown"}}}}));

    // A relative path means something only in the caller's directory, and the app runs in another
    // one. velko must therefore make it absolute before sending: Tools/App.app becomes the
    // temporary folder plus Tools/App.app. The test creates no such bundle, so the path is
    // resolved without having to exist.
    auto apps = run({"apps", "add", "Tools/App.app", "--json"}, endpoint.temp.path().string());
    EXPECT_EQ(apps.reply()["outcome"], "applied");
    auto requests = endpoint.host->requests();
    // Fatal, because back() on an empty list is undefined.
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back()["appPath"], (endpoint.temp.path() / "Tools/App.app").string());

    // The same kind of change is checked in both output forms. In plain output the outcome has the
    // first line to itself, 7 letters and a line feed, and the operation id follows further down
    // for a later operation command.
    auto connect = run({"connect", "--json"});
    EXPECT_EQ(connect.status, 0) << connect.out;
    EXPECT_EQ(connect.reply()["outcome"], "applied");
    auto plain = run({"disconnect"});
    EXPECT_EQ(plain.out.substr(0, 8), "applied\n");
    EXPECT_NE(plain.out.find("Operation: "), std::string::npos);
}

// A request that never reaches the network, the session bus or a bundle
// starts without libcurl, GIO, libzip, libcrypto and the libraries they
// bring (TLS, Kerberos, LDAP, SSH, GObject): loading them was most of every
// run of the tool. The dynamic linker names what it loads.
TEST_F(WithEndpoint, AStatusLoadsNoNetworkLibrary) {
    // LD_DEBUG=files makes the glibc loader write the files it handles to standard error, which is
    // where the names are looked for below.
    auto status =
        velko({"status", "--json"}, endpoint.folder, endpoint.temp.path(), VELKO_BINARY, "", {"LD_DEBUG=files"});
    EXPECT_EQ(status.status, 0) << status.out;
    EXPECT_EQ(status.reply()["outcome"], "observed");
    // Guards the loop that follows: if the loader ignored the variable, standard error would be
    // empty and each absence check would pass without proving a thing. libc is loaded by any
    // dynamically linked run.
    ASSERT_NE(status.err.find("libc.so"), std::string::npos) << "the dynamic linker named nothing";
    // Names are matched by their beginning, so a library counts whatever version suffix it
    // carries, and libssh also covers libssh2.
    for (const char* library : {"libcurl", "libssl", "libgssapi", "libldap", "libssh", "libnghttp2", "libgio",
                                "libgobject", "libglib", "libzip", "libcrypto"})
        EXPECT_EQ(status.err.find(library), std::string::npos) << library;
}

TEST_F(WithEndpoint, PendingExitsThree) {
    // The answer takes 4 s against a wait of 1 s, so the change cannot be finished in time. It is
    // also shorter than the 9 s after which velko gives up on a silent endpoint, so the result is
    // a pending operation and not a transport error.
    endpoint.host->delay("connect", 4000ms);
    auto result = run({"connect", "--wait", "1", "--json"});
    // Exit 3 tells a script that the change may still complete and should be asked about by its
    // id, unlike the final failure of exit 1.
    EXPECT_EQ(result.status, 3) << result.out;
    EXPECT_EQ(result.reply()["outcome"], "pending");
}

// A listener that records what arrives and answers with scripted bytes.
class RawListener {
public:
    // When the constructor returns, the socket is bound and listening, so a test may run velko at
    // once. The parent of the folder must exist already, since only one level is created. The mode
    // is set by chmod after creation, which keeps the umask of the test run out of it.
    RawListener(const fs::path& folder, std::string answer, mode_t folderMode = 0700, bool link = false)
        : answer_(std::move(answer)) {
        // With link set, the socket lives in a sibling folder and the given name is a symbolic
        // link to it: agent-2 points to agent-2-real. The target keeps the requested mode, so the
        // link is the only thing left to object to.
        fs::path real = link ? fs::path(folder.string() + "-real") : folder;
        fs::create_directory(real);
        ::chmod(real.c_str(), folderMode);
        if (link) fs::create_directory_symlink(real, folder);
        // Constructing the acceptor with an endpoint opens, binds and listens in one step. It
        // comes before the thread starts, so a client that is early waits in the backlog instead
        // of being refused.
        acceptor_.emplace(context_, (real / "control.sock").native());
        // Peers are served one at a time. Each socket is local to its pass of the loop and closes
        // when the pass ends, and this is how an empty answer becomes a plain close after the
        // request.
        thread_ = std::thread([this] {
            for (;;) {
                asio::local::stream_protocol::socket peer(context_);
                std::error_code error;
                acceptor_->accept(peer, error);
                // Accept fails once the destructor has shut the acceptor down; this is the
                // thread's only way out.
                if (error) return;
                // Counted on accept, before any read, so a client that connects and sends nothing
                // is counted as well. A count of 0 therefore means velko did not even connect.
                ++connections;
                std::array<std::uint8_t, 4> header{};
                asio::read(peer, asio::buffer(header), error);
                if (error) continue;
                received += 4;
                // The length is big-endian, and only its low two bytes are used, enough for
                // requests below 65536 bytes. A header ending in 1 and 44 means 1 * 256 + 44 = 300
                // bytes of body.
                std::size_t length = (std::size_t(header[2]) << 8) | header[3];
                std::string body(length, '\0');
                asio::read(peer, asio::buffer(body), error);
                // Stored before the answer is written, so by the time velko has printed that
                // answer and exited, the test finds the full request here.
                lastRequest = body;
                received += body.size();
                // The connection is held open without a byte for longer than velko's 9 s, so velko
                // has to end on its own clock. If the silence were shorter, the close would arrive
                // first and be reported as a different error.
                if (answer_ == "silence") {
                    std::this_thread::sleep_for(12s);
                    continue;
                }
                // The bytes go out as given, with no framing added, so a test can send a bad
                // length or nothing. A write error is dropped because velko may already have hung
                // up.
                asio::write(peer, asio::buffer(answer_), error);
            }
        });
    }
    // The order matters: closing a descriptor does not wake a thread blocked in accept on Linux,
    // but shutting it down does. The join then makes sure the thread no longer uses the members
    // about to be destroyed. After a silence case it waits for the rest of the 12 s.
    ~RawListener() {
        ::shutdown(acceptor_->native_handle(), SHUT_RDWR);
        acceptor_->close();
        thread_.join();
    }
    // Atomic because the listener thread counts while the test thread reads.
    std::atomic<int> connections{0};
    std::atomic<std::size_t> received{0};
    std::string lastRequest;

private:
    std::string answer_;
    asio::io_context context_;
    // Optional, because the socket can be bound only after the constructor body has made its
    // folder.
    std::optional<asio::local::stream_protocol::acceptor> acceptor_;
    std::thread thread_;
};

TEST(VelkoTransport, TheExactFrameAndTheReplyTable) {
    platform::testing::TempFolder temp;
    const std::string id = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
    {
        // The reply is deliberately uneven: it has an unknown member x and lacks both operationId
        // and error. The output must still have the fixed shape, so x is dropped and the two
        // missing members are printed as null. The id that was sent is not filled in for the
        // endpoint.
        RawListener listener(temp.path() / "agent",
                             frameOf(R"({"schemaVersion":3,"ok":true,"outcome":"saved","state":null,"x":[]})"));
        auto result = velko({"sites", "managed", "on", "--wait", "5", "--request-id", id, "--json"},
                            temp.path() / "agent", temp.path());
        // The request is compared byte for byte, so its key order counts. The url that managed
        // does not use is sent as null instead of being left out, and waitSeconds carries the
        // --wait value for the endpoint to honour.
        EXPECT_EQ(
            listener.lastRequest,
            R"({"version":3,"id":")" + id +
                R"(","waitSeconds":5,"command":{"operation":"sites","action":"managed","url":null,"enabled":true}})");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out,
                  R"({"schemaVersion":3,"ok":true,"operationId":null,"outcome":"saved","state":null,"error":null})"
                  "\n");
    }
    struct Case {
        const char* name;
        std::string answer;
        std::string code;
        int status;
    };
    // A whole reply of another schema is a definite refusal and exits 1. In the other cases the
    // request has been delivered but no usable answer came back, so the change may have happened:
    // that is uncertain and exits 3. For the two bad lengths only the 4-byte header is sent;
    // 131073 is 128 KiB plus one.
    const std::vector<Case> cases{
        {"schema 2", frameOf(R"({"schemaVersion":2,"ok":true,"outcome":"saved","state":null})"),
         "incompatible_protocol", 1},
        {"no state", frameOf(R"({"schemaVersion":3,"ok":true,"outcome":"saved"})"), "transport_uncertain", 3},
        {"length 0", frameHeader(0), "transport_uncertain", 3},
        {"length 131073", frameHeader(131073), "transport_uncertain", 3},
        {"close", "", "transport_uncertain", 3},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case needs its own folder, since the socket file outlives its listener and a second
        // bind to the same path would fail.
        fs::path folder = temp.path() / ("agent-" + std::to_string(++n));
        RawListener listener(folder, c.answer);
        auto result = velko({"connect", "--request-id", id, "--json"}, folder, temp.path());
        EXPECT_EQ(result.status, c.status) << c.name << ": " << result.out;
        EXPECT_EQ(result.reply()["error"]["code"], c.code) << c.name;
        // The reply is made by velko here, and it names the id that was sent, so the caller can
        // still ask for the result.
        EXPECT_EQ(result.reply()["operationId"], id) << c.name;
        // Exactly one connection means no silent retry, which could repeat a change whose fate is
        // unknown.
        EXPECT_EQ(listener.connections.load(), 1) << c.name;
    }
}

TEST(VelkoTransport, SilenceEndsInATimeoutAfterTheWaitAndEightSeconds) {
    platform::testing::TempFolder temp;
    RawListener listener(temp.path() / "agent", "silence");
    // Taken before the process starts, so start-up time only adds to the measured span and cannot
    // make the lower bound fail.
    auto started = std::chrono::steady_clock::now();
    auto result = velko({"connect", "--wait", "1", "--json"}, temp.path() / "agent", temp.path());
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.reply()["error"]["code"], "transport_timeout");
    // 1 s of --wait plus the 8 s of grace gives 9 s. The upper side is covered by the error code:
    // had velko stayed until the listener closed at 12 s, it would have seen a closed connection
    // and not a timeout.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 9s);
    EXPECT_EQ(listener.connections.load(), 1);
}

// The helper trusts velko's calls: no other process of the user may trace
// it or read its memory, so it is not dumpable from the start of main on.
TEST(VelkoTrust, TheToolIsNotDumpable) {
    platform::testing::TempFolder temp;
    const fs::path report = temp.path() / "dumpable";
    // help reaches main without needing an endpoint. The preloaded library writes its finding to
    // the report path given in the environment. The ASan option is for sanitizer builds, whose
    // runtime otherwise refuses to start when another library is loaded ahead of it.
    auto result = velko({"help"}, temp.path() / "agent", temp.path(), VELKO_BINARY, "",
                        {std::string("LD_PRELOAD=") + VELKO_DUMPABLE_REPORT, "ASAN_OPTIONS=verify_asan_link_order=0",
                         "VELKO_DUMPABLE_REPORT=" + report.string()});
    EXPECT_EQ(result.status, 0) << result.err;
    // A report that was never written leaves the answer empty, which differs from 0 and fails the
    // test, so a preload that did not work cannot pass for success.
    std::ifstream in(report);
    std::string answer;
    in >> answer;
    EXPECT_EQ(answer, "0");
}

TEST(VelkoTrust, AnOpenOrLinkedFolderIsPermissionDeniedBeforeAnyByte) {
    platform::testing::TempFolder temp;
    struct Case {
        const char* name;
        mode_t mode;
        bool link;
    };
    int n = 0;
    // One case each for the two rules: a mode that lets the group in, and a symbolic link whose
    // target has the right mode. Either is enough for refusal.
    for (const auto& c : std::vector<Case>{{"0750", 0750, false}, {"linked", 0700, true}}) {
        fs::path folder = temp.path() / ("agent-" + std::to_string(++n));
        // The listener would answer correctly if asked, so the refusal can come only from the look
        // at the folder.
        RawListener listener(folder, frameOf(R"({"schemaVersion":3,"ok":true,"outcome":"saved","state":null})"), c.mode,
                             c.link);
        // A change and a plain read are refused alike, with exit 1: nothing was sent, so nothing
        // is uncertain.
        for (const char* word : {"connect", "status"}) {
            auto result = velko({word, "--json"}, folder, temp.path());
            EXPECT_EQ(result.reply()["error"]["code"], "permission_denied") << c.name << word;
            EXPECT_EQ(result.status, 1) << c.name;
        }
        // Zero connections shows that the folder is judged before connecting, not merely before
        // writing.
        EXPECT_EQ(listener.connections.load(), 0) << c.name;
        EXPECT_EQ(listener.received.load(), 0u) << c.name;
    }
    // The socket's own mode is not the boundary: 0777 in a private folder is fine.
    fs::path folder = temp.path() / "agent-open-socket";
    RawListener listener(folder, frameOf(R"({"schemaVersion":3,"ok":true,"outcome":"saved","state":null})"));
    ::chmod((folder / "control.sock").c_str(), 0777);
    EXPECT_EQ(velko({"connect", "--json"}, folder, temp.path()).status, 0);
}

TEST(VelkoOutput, AReplysControlCharactersNeverReachTheTerminalInPlainOutput) {
    platform::testing::TempFolder temp;
    // An endpoint that sets the terminal's title, clears the screen (also
    // through the one-byte C1 CSI) and forges a line of its own.
    const std::string hostile =
        R"({"schemaVersion":3,"ok":false,"outcome":"\u001b]0;owned\u0007","error":{"code":"\u001b[2J",)"
        R"("nextAction":"retry\nOperation: forged\u009b2J\u007f"},"operationId":null,)"
        R"("state":{"note":"\u001b[31mred\u009b"}})";
    RawListener listener(temp.path() / "agent", frameOf(hostile));
    auto plain = velko({"status"}, temp.path() / "agent", temp.path());
    // The last entry is the UTF-8 form of U+009B, the C1 control. The hostile reply holds its
    // controls as JSON escapes, so they become real characters only when velko parses it, and the
    // escaping must happen after that.
    for (const std::string control : {"\x1b", "\x07", "\x7f", "\xc2\x9b"})
        EXPECT_EQ(plain.out.find(control), std::string::npos) << plain.out;
    // The outcome, code and next action are printed as text, with control bytes shown as \x and
    // two digits. The line feed inside the next action becomes \x0a, so the forged text stays in
    // the middle of its line.
    EXPECT_NE(plain.out.find("\\x1b]0;owned\\x07\n"), std::string::npos) << plain.out;
    EXPECT_NE(plain.out.find("\\x1b[2J: retry\\x0aOperation: forged\\u009b2J\\x7f\n"), std::string::npos) << plain.out;
    // The same words at the start of a line would look like velko's own report of an operation id.
    EXPECT_EQ(plain.out.find("\nOperation: forged"), std::string::npos) << plain.out;
    EXPECT_NE(plain.out.find("\\u001b[31mred\\u009b"), std::string::npos) << plain.out;
    // --json keeps the reply exact: JSON escapes its controls itself.
    auto exact = velko({"status", "--json"}, temp.path() / "agent", temp.path());
    // A parser gets the original characters back, so escaping changes the bytes of the output and
    // not its meaning.
    EXPECT_EQ(exact.reply()["outcome"], "\x1b]0;owned\x07");
}

TEST(VelkoOutput, BidirectionalAndC1ControlsAreEscapedInBothOutputsAndAnOverlongFieldIsCut) {
    platform::testing::TempFolder temp;
    // An app bundle's name is the bundle's own: one that turns the rest of
    // the line around, isolates, marks, a C1 CSI, and a name long enough to
    // push every other line off the screen, cut inside a two-byte character;
    // a member's name comes from the service as its value does.
    std::string reorder = "\u202e\u2066\u2067\u2068\u2069\u200e\u200f\u061c\u202a\u202b\u202c\u202d";
    // The single a puts each two-byte character at an odd offset, so a cut at an even byte count
    // falls inside one. With 5000 of them the name is 1 + 2 * 5000 = 10001 bytes.
    std::string longName = "a";
    for (int i = 0; i < 5000; ++i) longName += "\u00e9";
    // The same length with another first letter, so the cut can be checked on a member's name
    // apart from its value.
    const std::string longKey = "k" + longName.substr(1);
    const std::string hostile = R"({"schemaVersion":3,"ok":true,"outcome":"listed","operationId":null,)"
                                R"("state":{"apps":[{"name":"Safe)" +
                                reorder + R"(gpj.exe","note":"\u009b2J"},{"name":")" + longName + R"(",")" + longKey +
                                R"(":true}]}})";
    RawListener listener(temp.path() / "agent", frameOf(hostile));
    const std::vector<std::string> raw = {"\u202e", "\u2066", "\u2067", "\u2068", "\u2069", "\u200e",  "\u200f",
                                          "\u061c", "\u202a", "\u202b", "\u202c", "\u202d", "\xc2\x9b"};
    // The kept part is 1 + 2 * 2047 = 4095 bytes. One more character would end at 4097, past 4096,
    // so the cut falls back to a whole character. What is left out is 10001 - 4095 = 5906 bytes,
    // the number in the marker.
    std::string shownLong = "a";
    for (int i = 0; i < 2047; ++i) shownLong += "\u00e9";
    shownLong += "\u2026[5906 more bytes]";
    const std::string shownKey = "k" + shownLong.substr(1);
    // Inside this loop json is the flag and hides the type of the same name.
    for (bool json : {false, true}) {
        auto result =
            velko(json ? std::vector<std::string>{"apps", "list", "--json"} : std::vector<std::string>{"apps", "list"},
                  temp.path() / "agent", temp.path());
        EXPECT_EQ(result.status, 0) << result.out;
        // The characters may not appear raw in either form. Plain JSON rules would let them
        // through, as they demand escapes only below U+0020, so velko has to add these itself.
        for (const auto& control : raw) EXPECT_EQ(result.out.find(control), std::string::npos) << json << result.out;
        const std::string escaped = R"(\u202e\u2066\u2067\u2068\u2069\u200e\u200f\u061c\u202a\u202b\u202c\u202d)";
        EXPECT_NE(result.out.find("Safe" + escaped + "gpj.exe"), std::string::npos) << json << result.out;
        EXPECT_NE(result.out.find("\\u009b2J"), std::string::npos) << json;
        // Each cut field takes 4095 bytes plus a marker of 20, and the two together 8230, which
        // leaves some room for the rest. Uncut they would take 20002, so a field that escaped the
        // cut shows up here.
        EXPECT_LT(result.out.size(), 9000u) << json;
        if (json) {
            // The same document for a reader, but for the cut field.
            auto reply = result.reply();
            // The name and the note come back whole after parsing, because only their spelling in
            // the output changed. The cut fields do not: their text is really shortened, marker
            // included, for JSON readers too.
            EXPECT_EQ(reply["state"]["apps"][0]["name"], "Safe" + reorder + "gpj.exe");
            EXPECT_EQ(reply["state"]["apps"][0]["note"], "\u009b2J");
            EXPECT_EQ(reply["state"]["apps"][1]["name"], shownLong);
            EXPECT_EQ(reply["state"]["apps"][1][shownKey], true);
        } else {
            EXPECT_NE(result.out.find(shownLong), std::string::npos);
            EXPECT_NE(result.out.find(shownKey), std::string::npos);
        }
    }
}

TEST(VelkoAgentFolder, TheAppAndVelkoFindTheUsersRuntimeFolderWhateverTheirEnvironmentHolds) {
    // The test makes folders for two other user ids and runs code as one of them, which takes
    // root.
    if (::geteuid() != 0) GTEST_SKIP() << "a user and an attacker of their own need root";
    const kestrow_agent::testing::TestUser user(61000);
    const uid_t attacker = user.id + 2000;
    // logind's folders, as /run/user holds them, in /tmp beside the name the
    // attacker takes; and one for a runtime base where this user has none.
    const fs::path base = user.temp.path() / "user";
    // One folder per user id under the base, the layout the lookup expects.
    const fs::path runtime = base / std::to_string(user.id);
    const fs::path empty = user.temp.path() / "no-user";
    ASSERT_TRUE(user.own(runtime, 0700));
    // A base that exists but has no folder for this user, which forces the lookup to its fallback
    // in /tmp.
    fs::create_directory(empty);
    // The attacker's folder where the endpoint would bind without a runtime folder.
    const fs::path squatted = "/tmp/velko-agent-" + std::to_string(user.id);
    // The fallback name is fixed by the user id and lies outside the temporary folder, so it must
    // be free now and is removed by hand at the end. A leftover from an interrupted run fails
    // here.
    ASSERT_EQ(::mkdir(squatted.c_str(), 0700), 0) << squatted;
    ::chown(squatted.c_str(), attacker, attacker);
    // The lambda reports by number: 0 is success, and 11 to 14 tell which step went wrong.
    const int status = user.run([&] {
        namespace place = kestrow_agent::transport::platform;
        ::setenv("VELKO_RUNTIME_BASE", empty.c_str(), 1);
        // Without a runtime folder the lookup gives the /tmp name even though another user holds
        // it, and shared_folder must recognise that place as shared.
        if (place::socket_folder() != squatted || !place::shared_folder(squatted)) return 11;
        ::setenv("VELKO_RUNTIME_BASE", base.c_str(), 1);
        // Neither an unset variable (sudo -u, su, cron) nor one that names
        // another folder moves the socket.
        for (const char* variable : {"", "/tmp", "/nonexistent"}) {
            // The empty string stands for an unset variable, which is a different state from one
            // set to nothing.
            if (*variable) {
                ::setenv("XDG_RUNTIME_DIR", variable, 1);
            } else {
                ::unsetenv("XDG_RUNTIME_DIR");
            }
            // The answer must come from the base and the user id alone, whichever value the
            // variable has.
            if (place::socket_folder() != runtime / "velko-agent") return 12;
        }
        // The app's endpoint and velko each find the folder on their own.
        AgentEndpoint endpoint;
        // Has to be set before start(), so that the endpoint listens in the folder found by lookup
        // and not in one chosen by the test.
        endpoint.folder = place::socket_folder();
        endpoint.start();
        if (!endpoint.waitUntilReady()) return 13;
        // The request is built by hand because velko() always sets VELKO_AGENT_FOLDER, and here
        // the binary must find the folder without being told.
        for (const std::string variable : {"", "XDG_RUNTIME_DIR=/nonexistent"}) {
            platform::ProcessRequest request;
            request.executable = VELKO_BINARY;
            request.arguments = {"status", "--json"};
            request.environment = {"VELKO_RUNTIME_BASE=" + base.string(),
                                   "VELKO_SYSTEM_ROOT=" + user.temp.path().string(), "PATH=/usr/bin:/bin"};
            if (!variable.empty()) request.environment.push_back(variable);
            request.deadline = platform::Deadline::after(120s);
            auto result = platform::runProcess(request);
            // The last argument turns parse exceptions off: bad output gives a discarded value,
            // which is not an object, and the step ends with 14 instead of a throw.
            auto reply = json::parse(result.standardOutput, nullptr, false);
            if (result.exitCode != 0 || !reply.is_object() || reply["outcome"] != "observed") return 14;
        }
        return 0;
    });
    // Done before the check, so the fixed name is free for the next run whatever the status was.
    fs::remove(squatted);
    EXPECT_EQ(status, 0);
}

TEST(VelkoBackgroundStart, ACopyInABundleStartsTheAppOnceAndSendsTheSameId) {
    platform::testing::TempFolder temp;
    // velko recognises a bundle by where its own file lies, so the copy is put in this layout and
    // run from there.
    fs::path macos = temp.path() / "Test.app" / "Contents" / "MacOS";
    fs::create_directories(macos);
    fs::copy_file(VELKO_BINARY, macos / "velko");
    fs::path started = temp.path() / "started";
    fs::path ready = temp.path() / "ready";
    fs::path agent = temp.path() / "agent";
    {
        // The app: up after 2 s, as an endpoint with a scripted host.
        std::ofstream script(macos / "Wrenfield");
        // Appending with >> keeps the trace of a second launch. exec replaces the shell without
        // changing the pid, so the pid written is that of the endpoint to be stopped. For 2 s no
        // endpoint is there, so velko has to wait for the app after starting it.
        script << "#!/bin/sh\necho \"$$ $*\" >> " << started.string() << "\nsleep 2\nexec " << VELKO_AGENT_TEST_PEER
               << " serve " << agent.string() << " " << ready.string() << "\n";
    }
    ::chmod((macos / "Wrenfield").c_str(), 0755);
    const std::string id = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
    auto result = velko({"disconnect", "--request-id", id, "--json"}, agent, temp.path(), (macos / "velko").string());
    std::ifstream in(started);
    std::string pid, argument;
    in >> pid >> argument;
    // The app was started in the background and outlives velko, so it is stopped here, before the
    // checks. The test for an empty pid matters because stoi throws on an empty string.
    if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.reply()["outcome"], "applied") << result.out;
    // The id given before the launch is the one the endpoint answers for, so starting the app does
    // not begin a new operation.
    EXPECT_EQ(result.reply()["operationId"], id);
    EXPECT_EQ(argument, "--background");
    std::string more;
    // A second launch would have added a pid and an argument, two more words, and made both reads
    // succeed.
    EXPECT_FALSE(in >> more >> more);  // started once
}

TEST(VelkoBackgroundStart, ACopyOutsideABundleLaunchesNothing) {
    platform::testing::TempFolder temp;
    // The copy lies directly in the temporary folder, with no Contents/MacOS above it, so there is
    // no app beside it to start.
    fs::copy_file(VELKO_BINARY, temp.path() / "velko");
    auto result = velko({"connect", "--json"}, temp.path() / "agent", temp.path(), (temp.path() / "velko").string());
    EXPECT_EQ(result.reply()["error"]["code"], "app_not_running");
}

// The fake root helper on the helper socket under a sandbox root.
class WithHelper : public ::testing::Test {
protected:
    void startHelper(const std::string& reply) {
        if (::geteuid() != 0) GTEST_SKIP() << "the fake helper must run as root";
        // The path lies under the same root that run() passes as VELKO_SYSTEM_ROOT, which is how
        // velko comes to talk to this helper and not an installed one.
        fs::path socket = root.path() / "var/run/com.velkovpn.desktop/control.sock";
        fs::create_directories(socket.parent_path());
        fs::path ready = root.path() / "ready";
        std::vector<std::string> argv{VELKO_FAKE_HELPER, "--socket", socket.string(), "--ready", ready.string(),
                                      "--reply",         reply};
        // posix_spawn wants an array of mutable char pointers closed by a null. They point into
        // the strings of argv, which must stay unchanged until the call is done.
        std::vector<char*> raw;
        for (auto& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        ASSERT_EQ(posix_spawn(&pid, raw[0], nullptr, nullptr, raw.data(), environ), 0);
        // The helper creates the ready file once it can be asked. Polling for it, for at most 30
        // s, keeps a test from running velko against a socket that is not there yet.
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!fs::exists(ready) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(fs::exists(ready));
    }
    void TearDown() override {
        // The guard is essential: kill with -1 would signal every process that root may signal.
        // waitpid then reaps the child so that no zombie stays.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    VelkoRun run(const std::vector<std::string>& arguments, const std::vector<std::string>& extra = {}) {
        return velko(arguments, root.path() / "agent", root.path(), VELKO_BINARY, "", extra);
    }
    // The counters are constants, so two readings always show the same traffic. The usage test
    // depends on that.
    static std::string connectedReply(const std::string& device = "D") {
        return R"({"version":1,"phase":"connected","status":{"ready":true,"dnsReady":true,"proxyReady":true,"deviceID":")" +
               device + R"(","statistics":{"source":"interface","receivedBytes":10,"sentBytes":10}}})";
    }
    platform::testing::TempFolder root;
    pid_t pid = -1;
};

TEST_F(WithHelper, StatusAndDoctorFromTheHelperAlone) {
    startHelper(connectedReply());
    auto status = run({"status", "--json"});
    EXPECT_EQ(status.status, 0) << status.out;
    // The outcome differs from the observed of a run with the app, so a caller can tell how much
    // of the state is known. The helper alone is enough for exit 0, but it cannot say what the
    // user wants, hence the null desiredConnected.
    EXPECT_EQ(status.reply()["outcome"], "observed_helper_only");
    EXPECT_EQ(status.reply()["state"]["appRunning"], false);
    EXPECT_EQ(status.reply()["state"]["phase"], "connected");
    EXPECT_TRUE(status.reply()["state"]["desiredConnected"].is_null());
    auto doctor = run({"doctor", "--json"});
    // Here routingPending is null because only the app could answer it, while dnsReady and
    // connected come from the helper. With the app running and no tunnel it is the other way
    // round.
    EXPECT_EQ(doctor.reply()["state"]["checks"], json({{"appRunning", false},
                                                       {"connected", true},
                                                       {"dnsReady", true},
                                                       {"helperAvailable", true},
                                                       {"routingPending", nullptr},
                                                       {"egressGuard", {{"state", "unknown"}}}}));
}

TEST_F(WithHelper, UsageWithUnchangedCountersIsNotVerified) {
    startHelper(connectedReply());
    // The helper reports 10 bytes before and after the second of measuring, a difference of 0. A
    // tunnel that claims to be connected but moves nothing is not verified, so the exit status is
    // 1.
    auto usage = run({"usage", "--seconds", "1", "--json"});
    EXPECT_EQ(usage.status, 1) << usage.out;
    EXPECT_EQ(usage.reply()["error"]["code"], "not_verified");
    EXPECT_GE(usage.reply()["state"]["elapsedSeconds"].get<double>(), 1.0);
}

TEST_F(WithHelper, UsageAndEgressWithoutATunnelAskNothingMore) {
    // The helper answers this time, so not_connected comes from the phase it reports and not from
    // a missing helper.
    startHelper(R"({"version":1,"phase":"disconnected","status":{"ready":false}})");
    api::testing::TestServer trace;
    auto usage = run({"usage", "--seconds", "60", "--json"});
    EXPECT_EQ(usage.reply()["error"]["code"], "not_connected");
    // The trace address points at a server that records requests, so the empty list below proves
    // that the connection is checked before anything is asked of the network.
    auto egress = run({"egress", "--expect-ip", "203.0.113.7", "--json"},
                      {"VELKO_TRACE_URL=https://localhost:" + std::to_string(trace.port()) + "/cdn-cgi/trace"});
    EXPECT_EQ(egress.reply()["error"]["code"], "not_connected");
    EXPECT_TRUE(trace.requests().empty());
}

TEST_F(WithHelper, EgressAgainstALoopbackTraceStub) {
    startHelper(connectedReply());
    api::testing::TestServer trace;
    std::atomic<int> status{200};
    // The first ip line holds no address and must be passed over; the second ends in a carriage
    // return, which must not become part of the address.
    std::string body = "fl=1\nip=nonsense\nip=203.0.113.7\r\nts=2\n";
    // The handler runs while the server works, apart from the test's own thread, so the body is
    // copied and replaced under a lock. The status is atomic for the same reason.
    std::mutex bodyLock;
    trace.respondWith([&](const api::testing::RecordedRequest&) {
        std::lock_guard guard(bodyLock);
        return api::testing::CannedResponse{.status = status.load(), .body = body, .contentType = "text/plain"};
    });
    fs::path ca = root.path() / "ca.pem";
    // The test server's certificate comes from its own authority, which no system store knows, so
    // velko is handed that authority in a file.
    platform::writeFileAtomically(ca, trace.caCertificatePem());
    std::vector<std::string> environment{
        "VELKO_TRACE_URL=https://localhost:" + std::to_string(trace.port()) + "/cdn-cgi/trace",
        "VELKO_PROBE_CA_FILE=" + ca.string()};
    auto matched = run({"egress", "--expect-ip", "203.0.113.7", "--json"}, environment);
    EXPECT_EQ(matched.status, 0) << matched.out;
    EXPECT_EQ(matched.reply()["outcome"], "egress_matched");
    EXPECT_EQ(matched.reply()["state"]["observedIP"], "203.0.113.7");

    // The mapped form names the same IPv4 address, but the two are not treated as equal. The reply
    // repeats the expected address as it was typed.
    auto mapped = run({"egress", "--expect-ip", "::ffff:203.0.113.7", "--json"}, environment);
    EXPECT_EQ(mapped.reply()["error"]["code"], "not_verified");
    EXPECT_EQ(mapped.reply()["state"]["expectedIP"], "::ffff:203.0.113.7");

    {
        // The lock is released at the end of this block, before velko runs, or the handler could
        // not take it to answer.
        std::lock_guard guard(bodyLock);
        // The address line is 15 bytes, so the body comes to 16385, one more than 16 KiB. It
        // starts with the right address and still gives no observedIP: an oversized body is
        // rejected whole and not searched up to the limit.
        body = "ip=203.0.113.7\n" + std::string(16385 - 15, 'x');
    }
    auto large = run({"egress", "--expect-ip", "203.0.113.7", "--json"}, environment);
    EXPECT_EQ(large.reply()["error"]["code"], "not_verified");
    EXPECT_TRUE(large.reply()["state"]["observedIP"].is_null());

    {
        std::lock_guard guard(bodyLock);
        body = "moved\n";
    }
    // The status is changed only after the body, and both before the next run, so the redirect is
    // answered with a body that has no address line. Such an answer ends as not verified.
    status = 301;
    auto moved = run({"egress", "--expect-ip", "203.0.113.7", "--json"}, environment);
    EXPECT_EQ(moved.reply()["error"]["code"], "not_verified");
    EXPECT_TRUE(moved.reply()["state"]["observedIP"].is_null());
}

}  // namespace

namespace {

// velko copied into a bundle as the app ships it, with a home of its own.
class Integrations : public ::testing::Test {
protected:
    // Only the binary is copied, so the bundle holds no app to start. Home begins empty, and what
    // appears in it later was put there by velko or by the test.
    void SetUp() override {
        fs::create_directories(macos);
        fs::create_directories(home);
        fs::copy_file(VELKO_BINARY, macos / "velko");
    }
    // The program is a parameter because the tool is run both from the bundle and through its
    // installed link. SHELL selects bash, so .bash_profile is the file to be edited.
    VelkoRun run(const fs::path& program, const std::vector<std::string>& arguments) {
        return velko(arguments, temp.path() / "agent", temp.path(), program.string(), "",
                     {"HOME=" + home.string(), "SHELL=/bin/bash"});
    }
    // Must stay ahead of the two paths below, which are built from it in order of declaration.
    platform::testing::TempFolder temp;
    fs::path home = temp.path() / "home";
    fs::path macos = temp.path() / "Applications/VelkoVPN.app/Contents/MacOS";
};

// Reads in binary so that byte comparisons hold. A file that is missing gives an empty string and
// no error.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(Integrations, CliInstallThenRemoveThroughItsOwnLinkRestoresTheProfileByteForByte) {
    // No line feed at the end: the block must still start on a line of its own.
    const std::string profile = "export EDITOR=vi\n# ünïcode stays\nalias ll='ls -l'";
    { std::ofstream(home / ".bash_profile", std::ios::binary) << profile; }
    // Fatal, because the rest of the test runs through the link this step creates.
    auto installed = run(macos / "velko", {"cli", "install", "--json"});
    ASSERT_EQ(installed.status, 0) << installed.out;
    EXPECT_EQ(installed.reply()["outcome"], "install");
    EXPECT_EQ(installed.reply()["state"]["cliInstalled"], true);
    const fs::path link = home / ".local/bin/velko";
    EXPECT_EQ(fs::read_symlink(link), macos / "velko");
    // The profile did not end in a line feed, so the block begins with one. The marker lines let
    // removal find exactly what was added, and that first line feed has to go again with them.
    EXPECT_EQ(slurp(home / ".bash_profile"),
              profile + "\n# >>> Велко VPN CLI\nexport PATH=\"$HOME/.local/bin:$PATH\"\n# <<< Велко VPN CLI\n");
    EXPECT_EQ(slurp(home / "Library/Application Support/com.velkovpn.desktop/agent-cli.json"), R"({"enabled":true})");

    // Run as ~/.local/bin/velko, the tool still knows the link as its own.
    auto again = run(link, {"cli", "install", "--json"});
    EXPECT_EQ(again.status, 0) << again.out;
    // velko deletes the link it was started through, so it has to tell that link from the binary
    // it leads to.
    auto removed = run(link, {"cli", "remove"});
    EXPECT_EQ(removed.status, 0) << removed.out;
    EXPECT_EQ(removed.out.substr(0, 7), "remove\n");
    // symlink_status looks at the link itself. Plain exists follows it, and would call a link with
    // a lost target absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_EQ(slurp(home / ".bash_profile"), profile);
    EXPECT_FALSE(fs::exists(home / ".zprofile"));
    // Removal records the choice as false and keeps the file, so a deliberate removal differs from
    // never having installed.
    EXPECT_EQ(slurp(home / "Library/Application Support/com.velkovpn.desktop/agent-cli.json"), R"({"enabled":false})");
}

TEST_F(Integrations, CliAndSkillRefusalsAndTheirExitStatuses) {
    // A foreign file at the link path is never touched.
    fs::create_directories(home / ".local/bin");
    { std::ofstream(home / ".local/bin/velko") << "mine"; }
    // The conflict is found before any other change: the next checks see the file as it was and no
    // profile created.
    auto conflict = run(macos / "velko", {"cli", "install", "--json"});
    EXPECT_EQ(conflict.status, 1);
    EXPECT_EQ(conflict.reply()["error"]["code"], "cli_conflict");
    EXPECT_TRUE(conflict.reply()["state"].is_null());
    EXPECT_EQ(slurp(home / ".local/bin/velko"), "mine");
    EXPECT_FALSE(fs::exists(home / ".bash_profile"));

    // A wrong word, an extra word or a missing target is a command line error and exits 2. Case
    // counts here as well, so Install is not install.
    for (const auto& words : std::vector<std::vector<std::string>>{
             {"cli", "Install"}, {"cli", "install", "x"}, {"skill", "install"}, {"skill", "add", "codex"}}) {
        auto result = run(macos / "velko", {words.begin(), words.end()});
        EXPECT_EQ(result.status, 2) << words[1];
    }
    // The target reaches the installer, which refuses it.
    auto target = run(macos / "velko", {"skill", "install", "Codex", "--json"});
    EXPECT_EQ(target.status, 2);
    EXPECT_EQ(target.reply()["error"]["code"], "invalid_arguments");
    EXPECT_FALSE(fs::exists(home / ".agents"));

    // run() always provides a home, so velko is called directly with an empty HOME. The command
    // line is right and only the surroundings are not, hence exit 1 and not 2.
    auto no_home = velko({"skill", "status", "claude", "--json"}, temp.path() / "agent", temp.path(),
                         (macos / "velko").string(), "", {"HOME="});
    EXPECT_EQ(no_home.status, 1);
    EXPECT_EQ(no_home.reply()["error"]["code"], "home_unavailable");
}

TEST_F(Integrations, SkillInstallStatusAndRemove) {
    auto before = run(macos / "velko", {"skill", "status", "claude", "--json"});
    // Not installed is a valid observation, so asking about it exits 0.
    EXPECT_EQ(before.status, 0) << before.out;
    EXPECT_EQ(before.reply()["outcome"], "status");
    EXPECT_EQ(before.reply()["state"]["status"], "not_installed");

    auto installed = run(macos / "velko", {"skill", "install", "claude", "--json"});
    EXPECT_EQ(installed.status, 0) << installed.out;
    EXPECT_EQ(installed.reply()["outcome"], "install");
    EXPECT_EQ(installed.reply()["state"]["status"], "installed");
    // The folder is taken from the reply, so the checks follow the path that velko reports. The
    // next line ties it to the home: it must lie two levels below .claude.
    const fs::path folder = installed.reply()["state"]["path"].get<std::string>();
    EXPECT_EQ(folder.parent_path().parent_path(), home / ".claude");
    // The skill has to call this very copy of the tool by its full path, since the agent's PATH
    // may not lead to it.
    EXPECT_NE(slurp(folder / "command.txt").find((macos / "velko").string()), std::string::npos);

    // A file the user added survives the removal, and the folder it keeps
    // is no longer this app's.
    { std::ofstream(folder / "notes.md") << "mine"; }
    auto removed = run(macos / "velko", {"skill", "remove", "claude", "--json"});
    EXPECT_EQ(removed.status, 0) << removed.out;
    // Removal succeeds and takes away velko's own files, but a folder with foreign content is not
    // deleted. The reported status says that what remains is not velko's.
    EXPECT_EQ(removed.reply()["state"]["status"], "external_or_modified");
    EXPECT_EQ(slurp(folder / "notes.md"), "mine");
    EXPECT_FALSE(fs::exists(folder / "SKILL.md"));
}

// A listener of another user behind a socket file and folder that pass
// every check: root binds, a uid-501 process listens (so the peer's
// credentials are its own) and counts what arrives.
TEST(VelkoTrust, AListenerOfAnotherUserIsRefusedBeforeAnyByte) {
    if (::geteuid() != 0) GTEST_SKIP() << "a listener of another user needs root";
    platform::testing::TempFolder temp;
    const fs::path folder = temp.path() / "agent";
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0700);
    const int bound = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(bound, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (folder / "control.sock").string();
    // sun_path is a short fixed array. Strictly less leaves room for the terminating zero, which
    // the copy below includes by taking size plus one.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    // Carries the listener's standard output back here, both to learn when it is ready and to read
    // its byte counts.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Puts the bound socket at descriptor 3 in the child, the number passed to the peer as its
    // last argument; the two must agree.
    posix_spawn_file_actions_adddup2(&actions, bound, 3);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    // setpriv gives up root and then executes the peer in the same process, so the listen call is
    // made by uid 501 and the pid from the spawn is the listener itself.
    std::vector<std::string> argv{
        "/usr/bin/setpriv", "--reuid=501", "--regid=501", "--clear-groups", VELKO_AGENT_TEST_PEER, "listen", "3"};
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_t listener = -1;
    ASSERT_EQ(posix_spawn(&listener, raw[0], &actions, nullptr, raw.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    ::close(bound);
    // The stream takes over the descriptor, so fclose at the end closes it. The parent's copy of
    // the write end is closed above; while it was open, the death of the child would not end the
    // input.
    FILE* out = ::fdopen(pipe_fds[0], "r");
    // Waits for the next full line and returns it without its line feed. An empty string means the
    // child has ended, which fails the comparison instead of hanging.
    auto line = [out] {
        char buffer[256];
        if (std::fgets(buffer, sizeof buffer, out) == nullptr) return std::string();
        std::string text(buffer);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    };
    // velko must not run before this, since connecting to a socket that is bound but not yet
    // listening is refused by the kernel and would give another error.
    ASSERT_EQ(line(), "listening");

    // The listener writes one line per connection, so each run is matched with the line read after
    // it.
    for (const char* word : {"connect", "status"}) {
        auto result = velko({word, "--json"}, folder, temp.path());
        EXPECT_EQ(result.status, 1) << word << ": " << result.out;
        EXPECT_EQ(result.reply()["error"]["code"], "permission_denied") << word;
        // The tool connected, learned who listens, and closed without a byte.
        EXPECT_EQ(line(), "received 0 bytes") << word;
    }
    ::kill(listener, SIGKILL);
    ::waitpid(listener, nullptr, 0);
    std::fclose(out);
}

// The helper answers only signed clients; velko is signed at build time as
// the build signs the helper, under the identifier the helper allows it.
TEST(VelkoSignature, TheBuiltToolCarriesTheCommandLineToolsSignature) {
    const auto build = platform::testing::buildTree();
    auto keys = platform::TeamKeys::load(build / "codesign" / "team-keys");
    ASSERT_TRUE(keys);
    std::string team;
    std::ifstream cache(build / "CMakeCache.txt");
    // The prefix is 18 characters of name plus 8 for the type and equals sign, 26 in all, so
    // substr leaves only the value.
    for (std::string line; std::getline(cache, line);)
        if (line.starts_with("VELKO_SIGNING_TEAM:STRING=")) team = line.substr(26);
    // An empty team would put a requirement to the test that names no signer, so the test stops
    // here.
    ASSERT_FALSE(team.empty());
    // The requirement is built by the shared setup code from the tool's identifier and the team,
    // not written out again here, so the test follows a change made there.
    auto requirement =
        platform::CodeRequirement::parse(Brisko::SetupIdentity::requirement(Brisko::Brand::cliIdentifier, team));
    // Fatal, because the requirement is dereferenced in the next call.
    ASSERT_TRUE(requirement);
    auto verdict = platform::verifyCode(VELKO_BINARY, &*requirement, *keys, false);
    EXPECT_TRUE(verdict.satisfied()) << platform::toString(verdict.failure());
}

}  // namespace
