// The agent controller against a scripted host, through the endpoint's real
// host request function: the operation log, the change gate, verification
// and the tray.
#include "desktop/agent/Controller.h"

#include <future>

#include <gtest/gtest.h>

#include "desktop/agent/AgentControl.h"
#include "desktop/agent/HelperStatus.h"
#include "desktop/agent/tests/AgentEndpoint.h"
#include "desktop/agent/tests/FakeHelper.h"
#include "platform/tests/RunCoroutine.h"

namespace {

using kestrow_agent::controller::Controller;
using kestrow_agent::protocol::Reply;
using kestrow_agent::protocol::Request;
using kestrow_agent::testing::idNumber;
using kestrow_agent::testing::ScriptedHost;
using nlohmann::json;
namespace protocol = kestrow_agent::protocol;
using namespace std::chrono_literals;

// A scripted host and an io_context run by four threads, so that a test can block on a reply while
// the controller's coroutines go on. The controller is not a member: a test makes it once the host
// is set up, with the timing it needs.
class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        host = ScriptedHost::create();
        for (int i = 0; i < 4; ++i) threads.emplace_back([this] { context.run(); });
    }
    // The threads are joined before the members go, since destroying a joinable std::thread ends
    // the program and the threads still use the context.
    void TearDown() override {
        work.reset();
        // Without stop(), run() would go on until pending timers had ended, and an unfinished
        // operation would hold up the end of the test.
        context.stop();
        for (auto& t : threads) t.join();
    }
    // Bound to the host of the moment: a test that replaces `host` must do so before this call.
    // The poll interval is set here whatever the caller passed, so that verification looks again
    // every 20 ms.
    std::shared_ptr<Controller> make(kestrow_agent::controller::Timing timing = {}) {
        timing.poll = 20ms;
        return Controller::create(context.get_executor(), host->hostFunction(), timing);
    }
    // Starts a request and returns at once; `wait` is how many seconds the request may wait before
    // it is answered with "pending".
    std::future<Reply> send(const std::shared_ptr<Controller>& controller, const std::string& id,
                            const std::string& command, std::uint64_t wait = 30) {
        Request request;
        request.id = id;
        request.wait_seconds = wait;
        // The decoded command is taken without a check, so the text must be one that
        // Command::fromJson accepts. Commands that the controller itself refuses, such as the
        // sites action "list", still pass here.
        request.command = *protocol::Command::fromJson(json::parse(command));
        // A strand per request keeps one request's steps in order and lets two requests overlap,
        // which the tests of joining and of "busy" need. An exception in the coroutine comes out
        // of the future's get().
        return asio::co_spawn(asio::make_strand(context), controller->handle(std::move(request)), asio::use_future);
    }
    Reply call(const std::shared_ptr<Controller>& controller, const std::string& id, const std::string& command,
               std::uint64_t wait = 30) {
        return send(controller, id, command, wait).get();
    }
    // Empty for a reply without an error, so a success cannot match an expected code.
    static std::string code(const Reply& reply) { return reply.error ? reply.error->code : ""; }

    asio::io_context context;
    // Keeps run() from returning while there is no work yet. It is built with the fixture, before
    // SetUp starts the threads.
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    std::vector<std::thread> threads;
    std::shared_ptr<ScriptedHost> host;
};

TEST_F(ControllerTest, ARetryWithTheSameIdJoinsAndAnotherCommandConflicts) {
    auto controller = make();
    // Holds the first request in the host long enough for the second, sent about 100 ms later, to
    // find it still running.
    host->delay("countryRouting", 500ms);
    const std::string off = R"({"operation":"routing","enabled":false})";
    auto first = send(controller, idNumber(1), off);
    std::this_thread::sleep_for(100ms);
    auto second = send(controller, idNumber(1), off);
    Reply a = first.get(), b = second.get();
    // Equal replies alone could come from two runs; the count of 1 further down shows that the
    // second request joined the first.
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.outcome, "saved");
    EXPECT_EQ(a.operation_id, idNumber(1));
    // The same id with another command is refused. The refusal names the id but carries no state,
    // and the host is not asked.
    auto conflict = call(controller, idNumber(1), R"({"operation":"routing","enabled":true})");
    EXPECT_EQ(code(conflict), "request_id_conflict");
    EXPECT_EQ(conflict.operation_id, idNumber(1));
    EXPECT_TRUE(conflict.state.is_null());
    EXPECT_EQ(host->count("countryRouting"), 1u);
    // Afterwards the stored reply comes back at once, still without a second run.
    EXPECT_EQ(call(controller, idNumber(1), off), a);
    EXPECT_EQ(host->count("countryRouting"), 1u);
}

TEST_F(ControllerTest, BusyPendingAndTheStoredReplyAfterwards) {
    auto controller = make();
    host->delay("connect", 6000ms);
    // Hex letters, so its upper-case form is another text.
    const std::string first = "abcdef00-0000-4000-8000-000000000001";
    // The host takes 6 seconds and the request waits 1, so the caller gets "pending" while the
    // operation runs on.
    auto waiting = call(controller, first, R"({"operation":"connect"})", 1);
    EXPECT_EQ(waiting, kestrow_agent::controller::pending(first));
    EXPECT_EQ(waiting.outcome, "pending");

    // A second change is turned away while the first runs. It gets no operation id, unlike a
    // change that was let in and then refused.
    auto busy = call(controller, idNumber(2), R"({"operation":"disconnect"})");
    EXPECT_EQ(code(busy), "busy");
    EXPECT_FALSE(busy.operation_id);
    EXPECT_TRUE(busy.state.is_null());

    // Reading requests pass the gate, so the state and the running operation can be asked about
    // meanwhile.
    auto status = call(controller, idNumber(3), R"({"operation":"status"})");
    EXPECT_EQ(status.outcome, "observed");
    auto query = R"({"operation":"operation","id":")" + first + "\"}";
    EXPECT_EQ(call(controller, idNumber(4), query).outcome, "pending");

    auto unknown = call(controller, idNumber(5), R"({"operation":"operation","id":")" + idNumber(77) + "\"}");
    EXPECT_EQ(code(unknown), "operation_unknown");
    // The id asked about (77), not that of the request that asks (5).
    EXPECT_EQ(unknown.operation_id, idNumber(77));

    auto deadline = std::chrono::steady_clock::now() + 60s;
    Reply done;
    do {
        std::this_thread::sleep_for(100ms);
        // The request id 4 is used again and again, and below even with another command, without a
        // conflict: the ids of queries are not kept in the operation log.
        done = call(controller, idNumber(4), query);
    } while (done.outcome == "pending" && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(done.outcome, "applied");
    EXPECT_EQ(done.operation_id, first);
    // The wait that ran out after 1 second neither cancelled the connect nor started another.
    EXPECT_EQ(host->count("connect"), 1u);
    // Ids are text: the same id in upper case is another one.
    std::string upper = first;
    // toupper is undefined for a negative char, hence the cast.
    for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(code(call(controller, idNumber(4), R"({"operation":"operation","id":")" + upper + "\"}")),
              "operation_unknown");
}

// The log holds 128 changes. After ids 1 to 129 the oldest is gone and 2 to 129 remain, oldest
// first.
TEST_F(ControllerTest, The129thChangeEvictsTheFirst) {
    auto controller = make();
    for (int i = 1; i <= 129; ++i) {
        auto reply = call(controller, idNumber(i), R"({"operation":"sites","action":"add","url":"example.com"})");
        ASSERT_EQ(reply.outcome, "applied") << i;
    }
    auto ids = controller->logged_ids();
    ASSERT_EQ(ids.size(), 128u);
    EXPECT_EQ(ids.front(), idNumber(2));
    EXPECT_EQ(code(call(controller, idNumber(500), R"({"operation":"operation","id":")" + idNumber(1) + "\"}")),
              "operation_unknown");
    // The query just before took no place in the log, or id 2 would have been pushed out as well.
    EXPECT_EQ(call(controller, idNumber(500), R"({"operation":"operation","id":")" + idNumber(2) + "\"}").outcome,
              "applied");
}

TEST_F(ControllerTest, ConnectIsAppliedOnlyWhenTheHelperReportsThisDevice) {
    {
        auto controller = make({.verification = 300ms});
        // The host still accepts the connect, but the helper's view does not change, so
        // verification runs out after 300 ms.
        host->helperFollows(false);
        auto reply = call(controller, idNumber(1), R"({"operation":"connect"})");
        EXPECT_EQ(code(reply), "not_verified");
        // The error does not undo the wish: the state says that a connection is wanted, though
        // none was confirmed.
        EXPECT_EQ(reply.state["desiredConnected"], true);
    }
    {
        // The helper reports a tunnel, but of another device.
        auto controller = make({.verification = 300ms});
        // The host is shared by all three parts of the test. The wish left by the first part is
        // reset, or the next connect would not start from a disconnected state.
        host->edit([](json& state, json& network) {
            state["desiredConnected"] = false;
            network["connected"] = true;
            network["deviceID"] = "SOMEONE-ELSE";
        });
        EXPECT_EQ(code(call(controller, idNumber(2), R"({"operation":"connect"})")), "not_verified");
    }
    auto controller = make();
    host->helperFollows(true);
    auto reply = call(controller, idNumber(3), R"({"operation":"connect"})");
    EXPECT_EQ(reply.outcome, "applied");
    EXPECT_TRUE(kestrow_agent::controller::connected(reply.state));
    // The attempts that failed above reached the host too, so the count is compared with itself
    // and not with a fixed number.
    auto connects = host->count("connect");
    auto again = call(controller, idNumber(4), R"({"operation":"connect"})");
    // A connection that is already there is recognised from the state, without another connect to
    // the host.
    EXPECT_EQ(again.outcome, "unchanged");
    EXPECT_EQ(host->count("connect"), connects);
}

TEST_F(ControllerTest, AWantedConnectionFlippedDuringVerificationIsStateChanged) {
    // Long enough for the change at about 200 ms to fall inside it. With a short window the answer
    // could be "not_verified" before the flip.
    auto controller = make({.verification = 30s});
    host->helperFollows(false);
    auto pending = send(controller, idNumber(1), R"({"operation":"connect"})");
    std::this_thread::sleep_for(200ms);
    // Stands for a disconnect from elsewhere, such as the app's own window, while the controller
    // still waits for the helper.
    host->edit([](json& state, json&) { state["desiredConnected"] = false; });
    auto reply = pending.get();
    EXPECT_EQ(code(reply), "state_changed");
}

TEST_F(ControllerTest, RefusalsAndHostErrors) {
    struct Case {
        const char* name;
        std::function<void(ScriptedHost&)> prepare;
        const char* command;
        const char* code;
    };
    // Three kinds of refusal: the state forbids the command, the command itself is not allowed, or
    // the host reports an error. Host errors such as operationTimedOut and splitRoutingDisabled
    // come back under their own names, while approvalRequired becomes "setup_required".
    const std::vector<Case> cases{
        {"signed out", [](ScriptedHost& h) { h.edit([](json& s, json&) { s["phase"] = "signedOut"; }); },
         R"({"operation":"connect"})", "login_required"},
        {"update", [](ScriptedHost& h) { h.edit([](json& s, json&) { s["remoteUpdateRequired"] = true; }); },
         R"({"operation":"connect"})", "update_required"},
        {"setup", [](ScriptedHost& h) { h.edit([](json& s, json&) { s["setupComplete"] = false; }); },
         R"({"operation":"connect"})", "setup_required"},
        {"busy host", [](ScriptedHost& h) { h.edit([](json& s, json&) { s["busy"] = true; }); },
         R"({"operation":"disconnect"})", "busy"},
        {"no kill switch", [](ScriptedHost& h) { h.edit([](json& s, json&) { s.erase("killSwitch"); }); },
         R"({"operation":"protection","enabled":true})", "unsupported_command"},
        {"list is no action", [](ScriptedHost&) {}, R"({"operation":"sites","action":"list"})", "invalid_arguments"},
        {"app action", [](ScriptedHost&) {}, R"({"operation":"apps","action":"open","path":"/x"})",
         "invalid_arguments"},
        {"timed out", [](ScriptedHost& h) { h.fail("countryRouting", "operationTimedOut"); },
         R"({"operation":"routing","enabled":false})", "operationTimedOut"},
        {"approval", [](ScriptedHost& h) { h.edit([](json& s, json&) { s["error"] = "approvalRequired"; }); },
         R"({"operation":"sites","action":"add","url":"a.com"})", "setup_required"},
        {"split routing", [](ScriptedHost& h) { h.edit([](json& s, json&) { s["error"] = "splitRoutingDisabled"; }); },
         R"({"operation":"sites","action":"check","url":"a.com"})", "splitRoutingDisabled"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A host of its own for each case, as edits stay in the host's state.
        host = ScriptedHost::create();
        c.prepare(*host);
        auto controller = make();
        auto reply = call(controller, idNumber(++n), c.command);
        EXPECT_EQ(code(reply), c.code) << c.name;
        // These refusals name the operation and carry the state. That holds for "busy" from the
        // host as well, unlike the "busy" given while another change runs.
        EXPECT_EQ(reply.operation_id, idNumber(n)) << c.name;
        EXPECT_TRUE(reply.state.is_object()) << c.name;
    }
    // A failed first state fetch carries no state.
    host = ScriptedHost::create();
    host->fail("status", "serviceUnavailable");
    auto reply = call(make(), idNumber(99), R"({"operation":"status"})");
    EXPECT_EQ(code(reply), "serviceUnavailable");
    EXPECT_TRUE(reply.state.is_null());
}

// A connect asks again while the host is loading; a disconnect is answered with "busy" at once.
TEST_F(ControllerTest, ConnectWaitsOutLoadingAndDisconnectDoesNot) {
    host->phaseFor(3, "loading");
    auto controller = make();
    EXPECT_EQ(code(call(controller, idNumber(1), R"({"operation":"disconnect"})")), "busy");
    // Set afresh, so that the connect too begins in the loading phase.
    host->phaseFor(3, "loading");
    EXPECT_EQ(call(controller, idNumber(2), R"({"operation":"connect"})").outcome, "applied");
    host = ScriptedHost::create();
    host->phaseFor(1000, "loading");
    // The waiting has an end: with 5 checks allowed and a phase set for 1000, the connect gives up
    // as "busy".
    EXPECT_EQ(code(call(make({.loading_checks = 5}), idNumber(3), R"({"operation":"connect"})")), "busy");
}

// The same routing command is "saved" while there is no connection to act on and "applied" once
// there is one.
TEST_F(ControllerTest, RoutingAndProtectionVerdicts) {
    auto controller = make();
    EXPECT_EQ(call(controller, idNumber(1), R"({"operation":"routing","enabled":false})").outcome, "saved");
    EXPECT_EQ(call(controller, idNumber(2), R"({"operation":"protection","enabled":true})").outcome, "saved");
    EXPECT_EQ(call(controller, idNumber(3), R"({"operation":"connect"})").outcome, "applied");
    EXPECT_EQ(call(controller, idNumber(4), R"({"operation":"routing","enabled":true})").outcome, "applied");
    // With routing still pending the host has not carried out the change, so the controller must
    // not report it as applied.
    host->edit([](json& s, json&) { s["routingPending"] = true; });
    EXPECT_EQ(code(call(controller, idNumber(5), R"({"operation":"routing","enabled":false})")), "state_changed");
}

TEST_F(ControllerTest, TheTrayIsRefreshedForChangesOnly) {
    auto controller = make();
    call(controller, idNumber(1), R"({"operation":"status"})");
    EXPECT_TRUE(host->trays().empty());
    call(controller, idNumber(2), R"({"operation":"sites","action":"add","url":"a.com"})");
    ASSERT_EQ(host->trays().size(), 1u);
    // The tray sees the host's reply before the helper's view is added.
    EXPECT_FALSE(host->trays()[0].contains("network"));
}

TEST(HostRequestFunction, AddsTheHelpersViewToEveryReply) {
    auto host = ScriptedHost::create();
    auto endpoint = host->endpoint();
    endpoint.network = nullptr;  // the real probe, on a socket where no helper listens
    auto function = wrenfield::agent_control::host_request_function(endpoint);
    asio::io_context context;
    auto outcome = platform::testing::runCoroutine(context, function(json{{"operation", "status"}}));
    // A helper that does not answer is no error of the request: the host's reply stands, and the
    // network section says what is missing.
    ASSERT_FALSE(outcome.error);
    EXPECT_EQ(outcome.value["network"]["available"], false);
    EXPECT_EQ(outcome.value["network"]["connected"], false);
    EXPECT_EQ(outcome.value["network"]["error"], "helper_unavailable");
}

TEST(HostRequestFunction, ConnectVerifiedAgainstTheFakeRootHelper) {
    if (!kestrow_agent::testing::runningAsRoot()) GTEST_SKIP() << "the fake helper must run as root";
    kestrow_agent::testing::FakeHelper helper(
        {.arguments = {
             "--reply",
             R"({"version":1,"phase":"connected","status":{"ready":true,"dnsReady":true,"proxyReady":true,"deviceID":"DEVICE-1"}})"}});
    ASSERT_TRUE(helper.running());
    auto host = ScriptedHost::create();
    auto endpoint = host->endpoint();
    // Copied out, so that the lambda below holds a path of its own and no reference to the helper.
    auto socket = helper.socket();
    // The lambda is a coroutine: `socket` lives in the closure and not in the coroutine's frame,
    // so the closure must outlast each call.
    endpoint.network = [socket]() -> asio::awaitable<json> {
        // Named: g++ 12 destroys a temporary inside a co_await twice.
        kestrow_agent::diagnostics::NetworkProbeSettings settings{.socket = socket};
        json section = co_await kestrow_agent::diagnostics::network(std::move(settings));
        co_return section;
    };
    asio::io_context context;
    auto controller =
        Controller::create(context.get_executor(), wrenfield::agent_control::host_request_function(endpoint),
                           {.poll = 20ms, .verification = 2000ms});
    Request request;
    request.id = idNumber(1);
    request.wait_seconds = 30;
    request.command.operation = protocol::Operation::connect;
    auto reply = platform::testing::runCoroutine(context, controller->handle(request));
    EXPECT_EQ(reply.outcome, "applied") << reply.toText();
    // This value was sent by the fake helper over its socket, so finding it in the reply shows
    // that the whole way was used.
    EXPECT_EQ(reply.state["network"]["deviceID"], "DEVICE-1");
}

}  // namespace
