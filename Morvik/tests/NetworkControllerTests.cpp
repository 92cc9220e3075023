/*
 * Runs a NetworkController against a FakeHelper on a socket in a temporary folder and checks three
 * things: how each call ends, which commands reach the helper, and what the controller remembers
 * from the replies. A call is spawned on the main loop, and the test pumps that loop until the
 * call ends. The fake answers through a callback, so a test steers the controller by changing what
 * the callback returns. The helper's lifetime matters too: once it is destroyed, the same path
 * stands for an unreachable helper.
 */
#include "Morvik/NetworkController.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "Brisko/HelperControlError.h"
#include "Brisko/tests/TunnelFixtures.h"
#include "Morvik/Cancelled.h"
#include "Morvik/tests/FakeHelper.h"
#include "platform/tests/TempFolder.h"

namespace {

using namespace std::chrono_literals;
using Brisko::HelperReply;
using Brisko::ProviderStatus;
using Morvik::NetworkController;
using Morvik::testing::FakeHelper;
using Phase = HelperReply::Phase;

// The device that validRequest() connects, so a status carrying it belongs to the request, and one
// carrying otherDevice does not.
const platform::UUID device = Brisko::testing::validProfile().deviceID;
const platform::UUID otherDevice = *platform::UUID::fromString("11111111-2222-3333-4444-555555555555");

// DNS readiness follows ready, so tunnel(id, true, false) is a tunnel that lacks nothing but its
// proxy.
ProviderStatus tunnel(platform::UUID id, bool ready, bool proxyReady) {
    ProviderStatus status;
    status.deviceID = id;
    status.ready = ready;
    status.dnsReady = ready;
    status.proxyReady = proxyReady;
    return status;
}

// retrying is separate from the phase: a failed reply may be final or may come from a helper that
// is still trying, and connect treats the two differently.
HelperReply reply(Phase phase, std::optional<ProviderStatus> status = std::nullopt,
                  std::optional<std::string> error = std::nullopt, bool retrying = false) {
    return HelperReply(phase, std::move(status), std::move(error), std::nullopt, std::nullopt, std::nullopt,
                       std::nullopt, retrying);
}

// Member order matters: the runtime takes the loop's queue, and the controller takes the runtime,
// the path and the clock, so each must be built before its user and destroyed after it.
struct Controller : ::testing::Test {
    platform::testing::TempFolder folder;
    std::string path = (folder.path() / "helper.sock").string();
    platform::MainQueueLoop loop;
    Morvik::Runtime runtime{loop.queue()};
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    // The fake runs under this process's user, hence its own uid as the expected server. The
    // manual clock moves only when a test advances it, so a connect does not reach its time limit
    // by itself. Polling does not wait for that clock and goes on every millisecond or so.
    NetworkController controller{
        runtime,
        {.socketPath = path, .serverUID = static_cast<std::uint32_t>(::getuid()), .clock = clock, .pollInterval = 1ms}};

    // Runs one controller call to its end on the loop; "ok" or the failure.
    std::string outcome(std::function<asio::awaitable<void>()> call,
                        std::shared_ptr<const Morvik::TaskContext> context = nullptr) {
        std::string result;
        auto task = runtime.spawn(
            [&, call]() -> asio::awaitable<void> {
                // The handlers go from specific to general; std::exception placed earlier would
                // swallow the types derived from it. The prefixes keep a transport error apart
                // from a native code: "helper:unavailable" is a HelperControlException, while
                // plain "busy" is a NativeException.
                try {
                    co_await call();
                    result = "ok";
                } catch (const Morvik::NativeException& e) {
                    result = e.what();
                } catch (const Morvik::Cancelled&) {
                    result = "cancelled";
                } catch (const Brisko::HelperControlException& e) {
                    result = std::string("helper:") + e.what();
                } catch (const std::exception& e) {
                    result = std::string("other:") + e.what();
                }
            },
            context);
        // The limit has to outlast the exchange's receive deadline of several seconds, which a
        // helper that never answers uses up in full.
        EXPECT_TRUE(loop.runUntil([&] { return task.ended(); }, 60s));
        return result;
    }

    std::string connect(Brisko::TunnelStartRequest request = Brisko::testing::validRequest()) {
        return outcome([this, request]() -> asio::awaitable<void> { co_await controller.connect(request); });
    }
    std::string refresh() {
        return outcome([this]() -> asio::awaitable<void> { co_await controller.refresh(); });
    }
};

TEST_F(Controller, ConnectOutcomesAndTheFramesTheySend) {
    using Ops = std::vector<std::string>;
    struct Row {
        std::string name;
        // Edits a request that is valid to start with, so each row differs from a working connect
        // only in what it names.
        std::function<void(Brisko::TunnelStartRequest&)> change;
        // Answers to the status queries after the first; the first is idle.
        std::function<HelperReply(int poll)> polled;
        // Applied to the first status reply alone, which is where connect learns what the helper
        // supports.
        std::function<void(HelperReply&)> capabilities;
        // When empty, the connect command is answered with a connecting phase and no error.
        std::optional<HelperReply> startAnswer;
        std::string expected;
        Ops frames;
    };
    auto none = [](Brisko::TunnelStartRequest&) {};
    // Leaves the reply as it is: a plain reply() already announces all that connect needs, and the
    // other rows take support away from it.
    auto full = [](HelperReply&) {};
    auto ready = [](int) { return reply(Phase::connected, tunnel(device, true, true)); };
    // A missing capability is found in the first status reply, so those rows end in
    // approvalRequired with a single frame and no tunnel to stop. Once the connect command has
    // gone out, a failure is followed by a disconnect, even when the start itself was answered
    // busy. The exception is a failed reply with the retrying flag: connect still reports its
    // error but sends no disconnect, which leaves the helper to go on. A failure without an error
    // code becomes serviceUnavailable.
    const Row rows[] = {
        {"policy version 4", none, ready, [](HelperReply& r) { r.routingPolicyVersion = 4; }, std::nullopt,
         "approvalRequired", Ops{"status"}},
        {"no policy version", none, ready, [](HelperReply& r) { r.routingPolicyVersion.reset(); }, std::nullopt,
         "approvalRequired", Ops{"status"}},
        {"protection without support", [](auto& r) { r.protection = true; }, ready,
         [](HelperReply& r) { r.supportsSessionProtection.reset(); }, std::nullopt, "approvalRequired", Ops{"status"}},
        {"no protection asked, none supported", [](auto& r) { r.protection = false; }, ready,
         [](HelperReply& r) { r.supportsSessionProtection.reset(); }, std::nullopt, "ok",
         Ops{"status", "connect", "status"}},
        {"vless asked without support", [](auto& r) { r.protocolMode = Brisko::ProtocolMode::vless; }, ready,
         [](HelperReply& r) { r.supportsVless = false; }, std::nullopt, "approvalRequired", Ops{"status"}},
        {"auto with a vless profile needs no support",
         [](auto& r) {
             // Unlike the row that asks for vless outright, automatic mode does not insist on
             // vless support, even when the request carries a vless profile.
             r.protocolMode = Brisko::ProtocolMode::automatic;
             r.vless = Brisko::testing::validVless();
         },
         ready, [](HelperReply& r) { r.supportsVless.reset(); }, std::nullopt, "ok",
         Ops{"status", "connect", "status"}},
        {"failed while retrying protection", none,
         [](int) { return reply(Phase::failed, tunnel(device, false, false), "dnsUnavailable", true); }, full,
         std::nullopt, "dnsUnavailable", Ops{"status", "connect", "status"}},
        {"failed and not retrying", none,
         [](int) { return reply(Phase::failed, tunnel(device, false, false), "dnsUnavailable"); }, full, std::nullopt,
         "dnsUnavailable", Ops{"status", "connect", "status", "disconnect"}},
        {"failed with no error", none, [](int) { return reply(Phase::failed); }, full, std::nullopt,
         "serviceUnavailable", Ops{"status", "connect", "status", "disconnect"}},
        {"start answered busy", none, ready, full, reply(Phase::idle, std::nullopt, "busy"), "busy",
         Ops{"status", "connect", "disconnect"}},
        {"another device, then ready", none,
         [](int poll) {
             // Polls 0, 1 and 2 report a connected tunnel of another device and must not count as
             // success; poll 3 reports the right one. That makes four status frames after the
             // connect.
             return poll < 3 ? reply(Phase::connected, tunnel(otherDevice, true, true))
                             : reply(Phase::connected, tunnel(device, true, true));
         },
         full, std::nullopt, "ok", Ops{"status", "connect", "status", "status", "status", "status"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new helper for each row starts the index and the recorded commands afresh. The index
        // counts commands of the same operation: the first status query has index 0, and the first
        // one after the connect has index 1.
        FakeHelper helper(path, [&](const nlohmann::json& command, int index) -> std::optional<HelperReply> {
            auto operation = command.value("operation", "");
            if (operation == "status" && index == 0) {
                auto answer = reply(Phase::idle);
                row.capabilities(answer);
                return answer;
            }
            if (operation == "status") return row.polled(index - 1);
            if (operation == "connect" && row.startAnswer) return *row.startAnswer;
            return reply(Phase::connecting, tunnel(device, false, false));
        });
        auto request = Brisko::testing::validRequest();
        row.change(request);
        EXPECT_EQ(connect(request), row.expected);
        EXPECT_EQ(helper.operations(), row.frames);
        auto commands = helper.commands();
        // The stop must name the device of the request, since the helper may be reporting another
        // one.
        if (!commands.empty() && commands.back()["operation"] == "disconnect") {
            EXPECT_EQ(commands.back()["deviceID"], device.toString());
        }
        // The rows share one controller, so a change left open here would make the next row end in
        // busy.
        EXPECT_FALSE(controller.changing());
    }
}

TEST_F(Controller, ATunnelThatNeverGetsItsProxyReadyGivesUpAfter45SimulatedSecondsAndStops) {
    int polls = 0;
    FakeHelper helper(path, [&](const nlohmann::json& command, int index) -> std::optional<HelperReply> {
        auto operation = command.value("operation", "");
        if (operation == "status" && index > 0) {
            ++polls;
            // Each poll costs one simulated second, so the limit of 45 seconds is reached after
            // exactly 45 polls, with no real waiting.
            clock->advance(1s);
            return reply(Phase::connected, tunnel(device, true, false));
        }
        // The final disconnect is answered idle as well, and that reply is what turns the
        // controller's status to disconnected.
        return reply(operation == "connect" ? Phase::connecting : Phase::idle);
    });
    EXPECT_EQ(connect(), "serviceUnavailable");
    EXPECT_EQ(polls, 45);
    auto operations = helper.operations();
    ASSERT_FALSE(operations.empty());
    EXPECT_EQ(operations.back(), "disconnect");
    // The three besides the polls are the first status, the connect and the closing disconnect.
    EXPECT_EQ(operations.size(), 45u + 3u);
    EXPECT_EQ(controller.status(), NetworkController::Status::disconnected);
}

TEST_F(Controller, CommandsDuringAConnectWaitAreBusyAndSendNothing) {
    // Atomic because the callback may read it while the test sets it.
    std::atomic<bool> release = false;
    FakeHelper helper(path, [&](const nlohmann::json& command, int index) -> std::optional<HelperReply> {
        auto operation = command.value("operation", "");
        if (operation == "status" && index > 0 && release) return reply(Phase::connected, tunnel(device, true, true));
        if (operation == "status" && index > 0) return reply(Phase::connected, tunnel(device, true, false));
        return reply(operation == "status" ? Phase::idle : Phase::connecting);
    });
    std::string first;
    auto connecting = runtime.spawn([&]() -> asio::awaitable<void> {
        co_await controller.connect(Brisko::testing::validRequest());
        first = "ok";
    });
    // Three frames are the status, the connect and the first poll, so from here on the connect is
    // inside its wait. The clock stands still, so that wait lasts until release is set.
    ASSERT_TRUE(loop.runUntil([&] { return helper.operations().size() >= 3; }));
    auto sent = helper.operations().size();
    // This pumps the same loop, so the first connect goes on polling while the second is refused.
    EXPECT_EQ(connect(), "busy");
    EXPECT_EQ(outcome([&]() -> asio::awaitable<void> { co_await controller.disconnect(); }), "busy");
    EXPECT_EQ(outcome([&]() -> asio::awaitable<void> {
                  co_await controller.applyPolicy(Brisko::RoutingPolicy::initial(), device);
              }),
              "busy");
    // The three refusals sent nothing; only the connect's own polls went out.
    auto commands = helper.commands();
    // Frames past the snapshot may still arrive, but they must all be polls; a connect, disconnect
    // or policy command would show that a refused call had reached the helper.
    for (std::size_t i = sent; i < commands.size(); ++i) EXPECT_EQ(commands[i]["operation"], "status");
    release = true;
    ASSERT_TRUE(loop.runUntil([&] { return connecting.ended(); }));
    EXPECT_EQ(first, "ok");
    EXPECT_FALSE(controller.changing());
}

TEST_F(Controller, ACancelledConnectStopsTheTunnel) {
    FakeHelper helper(path, [&](const nlohmann::json& command, int) -> std::optional<HelperReply> {
        auto operation = command.value("operation", "");
        return reply(operation == "status" ? Phase::connecting : Phase::connecting, tunnel(device, false, false));
    });
    std::string result;
    auto task = runtime.spawn([&]() -> asio::awaitable<void> {
        try {
            co_await controller.connect(Brisko::testing::validRequest());
        } catch (const Morvik::Cancelled&) {
            result = "cancelled";
        }
    });
    // Four frames mean that at least two polls went out, so the cancellation lands in the wait and
    // not in the start.
    ASSERT_TRUE(loop.runUntil([&] { return helper.operations().size() >= 4; }));
    task.cancel();
    ASSERT_TRUE(loop.runUntil([&] { return task.ended(); }));
    EXPECT_EQ(result, "cancelled");
    // The task ends only after its clean-up: the disconnect still goes out although the task is
    // cancelled, so no tunnel is left behind.
    EXPECT_EQ(helper.operations().back(), "disconnect");
}

// An unreachable helper does not make refresh fail; it is only counted. Misses 1 and 2 keep the
// last reply and the connected status, so a short outage does not show. Miss 3 drops the reply and
// turns the status to invalid, and the count then runs on to 4.
TEST_F(Controller, RefreshCountsAnUnreachableHelperToTheThresholdOf3) {
    {
        FakeHelper helper(path, [&](const nlohmann::json&, int) -> std::optional<HelperReply> {
            return reply(Phase::connected, tunnel(device, true, true));
        });
        EXPECT_EQ(refresh(), "ok");
        EXPECT_EQ(controller.status(), NetworkController::Status::connected);
    }
    EXPECT_EQ(refresh(), "ok");
    EXPECT_EQ(refresh(), "ok");
    EXPECT_EQ(controller.consecutiveUnavailable(), 2);
    EXPECT_EQ(controller.status(), NetworkController::Status::connected);
    EXPECT_TRUE(controller.latest());
    // A connect against the unreachable helper fails with the transport error
    // and does not count.
    EXPECT_EQ(connect(), "helper:unavailable");
    EXPECT_EQ(controller.consecutiveUnavailable(), 2);
    EXPECT_EQ(refresh(), "ok");
    EXPECT_EQ(controller.status(), NetworkController::Status::invalid);
    EXPECT_FALSE(controller.latest());
    EXPECT_EQ(refresh(), "ok");
    EXPECT_EQ(controller.consecutiveUnavailable(), 4);
    {
        // Any answer resets the count, even one that reports a failed phase.
        FakeHelper helper(
            path, [&](const nlohmann::json&, int) -> std::optional<HelperReply> { return reply(Phase::failed); });
        EXPECT_EQ(refresh(), "ok");
        EXPECT_EQ(controller.consecutiveUnavailable(), 0);
        EXPECT_EQ(controller.status(), NetworkController::Status::disconnected);
    }
}

TEST_F(Controller, AStatusReplysErrorDoesNotFailButOtherCommandsFailAfterRecordingIt) {
    FakeHelper helper(path, [&](const nlohmann::json&, int) -> std::optional<HelperReply> {
        return reply(Phase::connected, tunnel(device, true, true), "busy");
    });
    EXPECT_EQ(refresh(), "ok");
    // The reply's error arrives as a mapped native code, without the "helper:" prefix, because the
    // exchange itself succeeded.
    EXPECT_EQ(outcome([&]() -> asio::awaitable<void> { co_await controller.disarmProtection(device); }), "busy");
    EXPECT_EQ(outcome([&]() -> asio::awaitable<void> {
                  Brisko::HelperCommand stop(Brisko::HelperCommand::Operation::disconnect, std::nullopt, device);
                  co_await controller.exchange(stop);
              }),
              "busy");
    EXPECT_EQ(controller.latest()->error, "busy");
    EXPECT_EQ(controller.status(), NetworkController::Status::connected);
}

TEST_F(Controller, RoutingChangesNeedTheSameConnectedDeviceAndAnExactConfirmation) {
    Brisko::RoutingPolicy wanted = Brisko::RoutingPolicy::initial();
    wanted.sites = {"a.example", "b.example"};
    Brisko::RoutingPolicy reordered = wanted;
    // Holds the same sites in another order, which counts as a different policy.
    reordered.sites = {"b.example", "a.example"};
    Brisko::RoutingPolicy confirmed = wanted;
    FakeHelper helper(path, [&](const nlohmann::json& command, int) -> std::optional<HelperReply> {
        auto status = tunnel(device, true, true);
        // The callback reads confirmed at the time of each answer, so the assignment further down
        // changes what the helper confirms next.
        if (command.value("operation", "") == "policy") status.policy = confirmed;
        return reply(Phase::connected, status);
    });
    auto apply = [&](platform::UUID id) {
        return outcome([&, id]() -> asio::awaitable<void> { co_await controller.applyPolicy(wanted, id); });
    };
    EXPECT_EQ(apply(device), "busy");  // not connected yet
    EXPECT_EQ(refresh(), "ok");
    EXPECT_EQ(apply(otherDevice), "busy");
    EXPECT_TRUE(controller.policyDiffers(wanted));
    EXPECT_EQ(apply(device), "ok");
    EXPECT_FALSE(controller.policyDiffers(wanted));
    EXPECT_TRUE(controller.policyDiffers(reordered));
    confirmed = reordered;
    // The helper answers, is connected and reports no error, but the policy it confirms is not the
    // one asked for, so the change is not taken as applied.
    EXPECT_EQ(apply(device), "serviceUnavailable");
}

TEST_F(Controller, ReadersAnswerFromTheLastReplyOnly) {
    // With no reply yet, the readers answer no, and policyDiffers also says false: there is no
    // connected tunnel to compare with.
    EXPECT_FALSE(controller.isTunnelReady(device));
    EXPECT_FALSE(controller.policyDiffers(Brisko::RoutingPolicy::initial()));
    Phase phase = Phase::connecting;
    FakeHelper helper(path, [&](const nlohmann::json&, int) -> std::optional<HelperReply> {
        auto status = tunnel(device, true, true);
        status.healthUnavailable = true;
        // The status claims a ready tunnel with a health problem from the start, so what changes
        // between the two halves of the test comes from the phase alone.
        return reply(phase, status, std::nullopt, true);
    });
    EXPECT_EQ(refresh(), "ok");
    EXPECT_TRUE(controller.statusMatches(device));
    EXPECT_FALSE(controller.isTunnelReady(device));
    EXPECT_FALSE(controller.isHealthUnavailable(device));
    EXPECT_TRUE(controller.retryingProtection(device));
    EXPECT_FALSE(controller.policyDiffers(Brisko::RoutingPolicy::initial()));
    // Reaches the readers only through the next refresh. Once connected, readiness, health and
    // policy are reported, while statusMatches, true during connecting, turns false.
    phase = Phase::connected;
    EXPECT_EQ(refresh(), "ok");
    EXPECT_FALSE(controller.statusMatches(device));
    EXPECT_TRUE(controller.isTunnelReady(device));
    EXPECT_TRUE(controller.isHealthUnavailable(device));
    EXPECT_TRUE(controller.policyDiffers(Brisko::RoutingPolicy::initial()));
    // An absent id and another device must match nothing, even though the last reply describes a
    // connected tunnel.
    for (const auto& id : {std::optional<platform::UUID>(), std::optional<platform::UUID>(otherDevice)}) {
        EXPECT_FALSE(controller.isTunnelReady(id));
        EXPECT_FALSE(controller.isHealthUnavailable(id));
        EXPECT_FALSE(controller.retryingProtection(id));
        EXPECT_FALSE(controller.statusMatches(id));
    }
}

TEST_F(Controller, DisconnectStopsTheDeviceTheHelperReportsOrSendsNothingMore) {
    // While this is empty, the helper says connected but names no device, so disconnect has
    // nothing to address and stops after its status query.
    std::optional<ProviderStatus> reported;
    FakeHelper helper(path, [&](const nlohmann::json&, int) -> std::optional<HelperReply> {
        return reply(Phase::connected, reported);
    });
    auto disconnect = [&] { return outcome([&]() -> asio::awaitable<void> { co_await controller.disconnect(); }); };
    EXPECT_EQ(disconnect(), "ok");
    EXPECT_EQ(helper.operations(), std::vector<std::string>{"status"});
    reported = tunnel(otherDevice, true, true);
    EXPECT_EQ(disconnect(), "ok");
    auto commands = helper.commands();
    // One status from the first call, then a status and a disconnect from the second. The stop
    // goes to the device the helper reported, which this controller never connected.
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[2]["operation"], "disconnect");
    EXPECT_EQ(commands[2]["deviceID"], otherDevice.toString());
}

TEST_F(Controller, ConnectCarriesTheOperationIDAsItsTraceIDFromThePool) {
    FakeHelper helper(path, [&](const nlohmann::json& command, int index) -> std::optional<HelperReply> {
        if (command.value("operation", "") == "status" && index > 0) {
            return reply(Phase::connected, tunnel(device, true, true));
        }
        return reply(Phase::idle);
    });
    const std::string id = "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE";
    // The id travels with the task and not with the request; the connect command picks it up as
    // its traceID, while the status query before it carries none.
    auto context = std::make_shared<const Morvik::TaskContext>(Morvik::TaskContext{"connect", id});
    auto request = Brisko::testing::validRequest();
    EXPECT_EQ(outcome([&]() -> asio::awaitable<void> { co_await controller.connect(request); }, context), "ok");
    // The first status reply says traces are supported, so no extra probe.
    EXPECT_EQ(helper.operations(), (std::vector<std::string>{"status", "connect", "status"}));
    EXPECT_EQ(helper.commands()[1]["traceID"], id);
    EXPECT_FALSE(helper.commands()[0].contains("traceID"));
}

TEST_F(Controller, AHelperThatAcceptsAndNeverAnswersCountsAsUnreachableWhileTheLoopRuns) {
    // An empty result means that the helper takes the command and sends no reply.
    FakeHelper helper(path, [&](const nlohmann::json&, int) -> std::optional<HelperReply> { return std::nullopt; });
    int ticks = 0;
    bool done = false;
    // Shares the loop with the refresh, so it can count only while the exchange is not blocking
    // the main thread.
    auto ticker = runtime.spawn([&]() -> asio::awaitable<void> {
        while (!done) {
            ++ticks;
            co_await runtime.sleep(10ms);
        }
    });
    EXPECT_EQ(refresh(), "ok");
    // Must be set before waiting for the ticker, whose loop would otherwise not end. The ticker
    // uses this test's locals by reference, so it has to finish before they go.
    done = true;
    ASSERT_TRUE(loop.runUntil([&] { return ticker.ended(); }));
    EXPECT_EQ(controller.consecutiveUnavailable(), 1);
    // The exchange's receive deadline is several seconds: the main thread
    // kept running meanwhile.
    EXPECT_GT(ticks, 10);
}

TEST_F(Controller, AHelperKilledBetweenPollsEndsTheConnectWithItsTransportError) {
    FakeHelper helper(path, [&](const nlohmann::json& command, int index) -> std::optional<HelperReply> {
        // Status index 3 is the third poll after the connect, so the tunnel is already being
        // started when the helper goes away.
        if (command.value("operation", "") == "status" && index == 3) FakeHelper::die();  // before answering
        return reply(Phase::connecting, tunnel(device, false, false));
    });
    EXPECT_EQ(connect(), "helper:unavailable");
    EXPECT_FALSE(controller.changing());
    // The lost poll leaves the last reply in place, so the status is still the one from the poll
    // before it.
    EXPECT_EQ(controller.status(), NetworkController::Status::connecting);
    EXPECT_EQ(refresh(), "ok");
    // Only the refresh is counted; the connect's own transport failure is not, or this would be 2.
    EXPECT_EQ(controller.consecutiveUnavailable(), 1);
}

TEST(NetworkControllerCodes, MapHelperErrorIsExact) {
    using Morvik::NativeError;
    // The match is exact and case-sensitive: "busy" maps to busy, but "Busy" falls back to
    // serviceUnavailable, as do an empty and an absent code. Two helper codes, setupRequired and
    // unsupportedRoutingPolicy, share approvalRequired.
    const std::pair<std::optional<std::string>, NativeError> rows[] = {
        {std::nullopt, NativeError::serviceUnavailable},
        {"busy", NativeError::busy},
        {"Busy", NativeError::serviceUnavailable},
        {"setupRequired", NativeError::approvalRequired},
        {"unsupportedRoutingPolicy", NativeError::approvalRequired},
        {"networkUnavailable", NativeError::networkUnavailable},
        {"conflictingNetwork", NativeError::conflictingNetwork},
        {"dnsUnavailable", NativeError::dnsUnavailable},
        {"vlessUnavailable", NativeError::vlessUnavailable},
        {"tooLarge", NativeError::serviceUnavailable},
        {"", NativeError::serviceUnavailable},
    };
    for (const auto& [code, expected] : rows) {
        EXPECT_EQ(NetworkController::mapHelperError(code), expected) << code.value_or("(absent)");
    }
}

}  // namespace
