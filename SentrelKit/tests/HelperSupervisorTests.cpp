/*
 * Drives the helper supervisor through its commands, ticks and shutdown against a fake runtime and
 * a clock that moves when a test advances it. The tests share one fixture: a command goes in
 * through run or send, the supervisor calls the fake, and checks then read the reply, the
 * supervisor's phase, generation and wanted tunnel, the fake's call log and the diagnostic
 * records. Timing is exact because waits end on the fake clock, so a test must set the fake's
 * answers before it advances time past the point where they are read. Where one test needs a clean
 * start in the middle, it replaces the runtime first and then builds a new supervisor, while the
 * clock runs on.
 */
#include "SentrelKit/HelperSupervisor.h"

#include "SentrelKit/tests/SupervisorTestSupport.h"

namespace SentrelKit::testing {
namespace {

using Brisko::DiagnosticEvent;

class HelperSupervisorTests : public SupervisorFixture {};

// ---- commands ---------------------------------------------------------------

TEST_F(HelperSupervisorTests, freshSupervisorAnswersIdleWithoutError) {
    // Status is answered before any connect: the status part is present but names no device, and
    // the two protection flags are absent rather than false.
    HelperReply reply = run(status());
    EXPECT_EQ(reply.phase, Phase::idle);
    EXPECT_FALSE(reply.error);
    ASSERT_TRUE(reply.status);
    EXPECT_FALSE(reply.status->ready);
    EXPECT_FALSE(reply.status->deviceID);
    EXPECT_EQ(reply.routingPolicyVersion, 5);
    EXPECT_FALSE(reply.retryingProtection);
    EXPECT_FALSE(reply.protectionReleasedAfterReboot);
}

// Runs a table of commands that must be refused. Each case arranges its state, takes a snapshot of
// the supervisor, sends the command, and compares afterwards, so a refusal that opened a
// generation, changed the wanted tunnel or reached the engine would show up.
TEST_F(HelperSupervisorTests, refusalsChangeNoState) {
    struct Case {
        const char* name;
        std::function<void(SupervisorFixture&)> arrange;
        std::function<HelperCommand()> command;
        const char* code;
    };
    // Differs from the connected request in the device alone, so the refusal can come from nothing
    // but the device check.
    auto other = request();
    other.profile.deviceID = otherDevice();
    // Goes into the connect request of the site check case: the tunnel is up and the device
    // matches, which leaves the routing setting as the reason for its own error code instead of
    // busy.
    auto noCountry = otherPolicy();
    noCountry.countryRouting = false;
    // The lambdas that need the locals above capture them by copy; the others build their commands
    // when called. The codes fall into three groups: busy for a wrong owner, device or state,
    // splitRoutingDisabled for the policy, and serviceUnavailable for what this supervisor does
    // not answer.
    const std::vector<Case> cases = {
        {"connect, owner away", [](auto& f) { f.runtime->owner = false; }, [] { return connect(request()); }, "busy"},
        {"connect, other device", [](auto& f) { f.connected(); }, [=] { return connect(other); }, "busy"},
        {"disconnect, other device", [](auto& f) { f.connected(); }, [] { return disconnect(otherDevice()); }, "busy"},
        {"disarm, no tunnel", [](auto&) {}, [] { return disarm(); }, "busy"},
        {"disarm, owner away",
         [](auto& f) {
             f.connected();
             f.runtime->owner = false;
         },
         [] { return disarm(); }, "busy"},
        {"disarm, other device", [](auto& f) { f.connected(); }, [] { return disarm(otherDevice()); }, "busy"},
        {"policy, idle", [](auto&) {}, [] { return policy(otherPolicy()); }, "busy"},
        {"policy, other device", [](auto& f) { f.connected(); }, [] { return policy(otherPolicy(), otherDevice()); },
         "busy"},
        {"policy, owner away",
         [](auto& f) {
             f.connected();
             f.runtime->owner = false;
         },
         [] { return policy(otherPolicy()); }, "busy"},
        {"site check, idle", [](auto&) {}, [] { return siteCheck(); }, "busy"},
        {"site check, other device", [](auto& f) { f.connected(); },
         [] { return siteCheck("https://www.example.com/", otherDevice()); }, "busy"},
        {"site check, country routing off",
         [=](auto& f) {
             auto r = request();
             r.policy = noCountry;
             f.connected(r);
         },
         [] { return siteCheck(); }, "splitRoutingDisabled"},
        {"diagnostics here", [](auto&) {}, [] { return HelperCommand(HelperCommand::Operation::diagnostics); },
         "serviceUnavailable"},
        {"after shutdown", [](auto& f) { asio::post(f.supervisor->strand(), [&f] { f.supervisor->shutdown(); }); },
         [] { return status(); }, "serviceUnavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SupervisorFixture* self = this;
        // A fresh supervisor per case, on the same fixture.
        runtime = std::make_shared<FakeRuntime>(*clock);
        // Comes after the new runtime and before arrange, because the arrange steps set the fake's
        // fields and connect through the supervisor, and both must belong to the same pair.
        makeSupervisor();
        c.arrange(*self);
        // Lets posted work run before the snapshot. The shutdown case depends on it: its arrange
        // step just posts to the strand, and without this the shutdown could fall between the
        // snapshot and the comparison.
        clock->settle();
        // The snapshots are copies, so they keep the old values even if the command changes the
        // supervisor's own state.
        const auto generation = supervisor->generation();
        const auto phase = supervisor->phase();
        const auto desired = supervisor->desired();
        // Counted after the arrange step, since connecting there already logs calls to the fake.
        const auto callsBefore = runtime->calls.size();
        HelperReply reply = run(c.command());
        EXPECT_EQ(reply.error, c.code);
        EXPECT_EQ(supervisor->generation(), generation);
        EXPECT_EQ(supervisor->phase(), phase);
        EXPECT_EQ(supervisor->desired(), desired);
        EXPECT_EQ(runtime->calls.size(), callsBefore);
        EXPECT_EQ(reply.routingPolicyVersion, 5);
        EXPECT_FALSE(reply.retryingProtection);
    }
    // A command that breaks its own rules never gets here: the supervisor
    // takes only what the listener's decoding made, and that refuses these.
    for (const auto& broken : {HelperCommand(HelperCommand::Operation::connect), disconnect(std::nullopt)})
        EXPECT_THROW(HelperCommand::decodeValidated(broken.encode()), std::exception);
}

TEST_F(HelperSupervisorTests, connectBringsTheTunnelUpAndDisconnectTakesItDown) {
    HelperReply reply = run(connect(request()));
    EXPECT_EQ(reply.phase, Phase::connected);  // a ready engine comes up inside the same turn
    HelperReply up = run(status());
    EXPECT_TRUE(up.status->ready);
    EXPECT_EQ(up.status->activeTransport, "wireguard");
    EXPECT_EQ(up.status->deviceID, device());
    EXPECT_EQ(up.status->policy, request().policy);
    EXPECT_EQ(runtime->count("enableDNS"), 1);

    // After the disconnect the reply already shows the finished state: idle, no device, engine
    // stopped. The DNS count is a lower bound, because bringing the tunnel up may undo DNS
    // settings as well.
    HelperReply down = run(disconnect());
    EXPECT_EQ(down.phase, Phase::idle);
    EXPECT_FALSE(down.status->deviceID);
    EXPECT_FALSE(runtime->running);
    EXPECT_GE(runtime->count("disableDNS"), 2);
}

TEST_F(HelperSupervisorTests, disconnectWithNothingWantedStillTearsDown) {
    // Taken as a baseline because the supervisor may have cleaned up DNS before the first command
    // arrives. The disconnect must then add exactly one more call, though no tunnel was wanted.
    const auto before = runtime->count("disableDNS");
    HelperReply reply = run(disconnect());
    EXPECT_EQ(reply.phase, Phase::idle);
    EXPECT_EQ(runtime->count("disableDNS"), before + 1);
    EXPECT_GE(runtime->count("stop"), 1);
}

// A teardown that cannot undo DNS must not be reported as idle. The supervisor stays failed with
// cleanupFailed and tries again on each tick, with no wait between tries, until one succeeds; that
// tick also clears the error.
TEST_F(HelperSupervisorTests, failedDnsTearDownShowsCleanupFailedAndTicksRetry) {
    connected();
    runtime->disableDNSFailure = HelperFailure::cleanupFailed;
    HelperReply reply = run(disconnect());
    EXPECT_EQ(reply.phase, Phase::failed);
    EXPECT_EQ(reply.error, "cleanupFailed");
    // Read after the disconnect, whose own attempt is already in the count, so the two ticks
    // account for the two added calls.
    const auto attempts = runtime->count("disableDNS");
    tick();
    tick();
    EXPECT_EQ(runtime->count("disableDNS"), attempts + 2);
    runtime->disableDNSFailure.reset();
    tick();
    EXPECT_EQ(supervisor->phase(), Phase::idle);
    EXPECT_FALSE(supervisor->error());
}

// A connect for the tunnel that is already up and healthy must not interrupt it. The new policy is
// pushed to the running engine and the new handshake seed is just stored, so the generation and
// the single start stay as they were.
TEST_F(HelperSupervisorTests, sameTunnelWhileHealthyOnlyChangesThePolicy) {
    connected();
    auto next = request();
    next.policy = otherPolicy();
    next.handshakeSeed = 99;
    const auto generation = supervisor->generation();
    HelperReply reply = run(connect(next));
    EXPECT_FALSE(reply.error);
    EXPECT_EQ(supervisor->generation(), generation);
    EXPECT_EQ(runtime->count("start:wireguard"), 1);
    // Holds the pushed policy alone: the first policy reached the engine with its start and is not
    // logged here.
    EXPECT_EQ(runtime->policies, std::vector<Brisko::RoutingPolicy>{otherPolicy()});
    EXPECT_EQ(supervisor->desired()->handshakeSeed, 99);
    EXPECT_EQ(run(status()).status->policy, otherPolicy());
}

// Status replies splice one text of the wanted policy: the bytes a fresh
// encoding writes, shared from one reply to the next, and a new text as soon
// as the policy changes, by a policy command, by a connect of the same
// tunnel, or by a rollback.
TEST_F(HelperSupervisorTests, statusRepliesShareOnePolicyTextThatFollowsEveryChange) {
    connected();
    // Takes two replies in a row and keeps both alive while comparing them, so equal addresses
    // mean one shared text and not memory that was used again.
    auto expectStatusWith = [&](const Brisko::RoutingPolicy& wanted) {
        const HelperReply first = run(status());
        const HelperReply second = run(status());
        // An ASSERT in a lambda returns from the lambda, not from the test; here it keeps the
        // lines below from reading an absent policy.
        ASSERT_TRUE(first.status->policy && second.status->policy);
        EXPECT_EQ(*first.status->policy, wanted);
        EXPECT_EQ(first.status->policy->text(), wanted.toJson().dump());
        // Compares addresses, not contents: two equal copies would fail.
        EXPECT_EQ(&first.status->policy->text(), &second.status->policy->text());
        // The spliced encoding must match, byte for byte, what writing out the whole JSON tree
        // gives, and the next line checks that the bytes survive a decode and a second encoding.
        EXPECT_EQ(first.encode(), first.toJson().dump());
        EXPECT_EQ(second.encode(), HelperReply::decode(second.encode()).toJson().dump());
    };
    expectStatusWith(request().policy);
    ASSERT_FALSE(run(policy(otherPolicy())).error);
    expectStatusWith(otherPolicy());
    ASSERT_FALSE(run(connect(request())).error);
    expectStatusWith(request().policy);
    // From here the engine does not confirm a policy. The command fails, the earlier policy is put
    // back, and the text in status must follow that step too.
    runtime->policyConfirmation = false;
    EXPECT_TRUE(run(policy(otherPolicy())).error);
    expectStatusWith(request().policy);
}

// The counterpart of the healthy case: once two health probes in a row have failed, the same
// connect request is taken as a reason to rebuild, not as a policy change.
TEST_F(HelperSupervisorTests, sameTunnelAfterTwoFailedProbesRestarts) {
    connected();
    runtime->probeAnswer = [](const std::string&) { return false; };
    // 16 s is past the 15 s wait after coming up, and the 6 s below is past the 5 s wait after a
    // failure, so each tick finds a probe due.
    clock->advance(16s);
    tick();  // first probe, fails
    clock->advance(6s);
    tick();  // second probe, fails
    ASSERT_EQ(countRecords(DiagnosticEvent::healthFailed), 2);
    // Set before the connect so that the rebuilt engine passes its readiness probe.
    runtime->probeAnswer = [](const std::string&) { return true; };
    const auto generation = supervisor->generation();
    run(connect(request()));
    EXPECT_EQ(supervisor->generation(), generation + 1);
    EXPECT_EQ(runtime->count("start:wireguard"), 2);
}

// While an attempt is still waiting for readiness, a request with the same policy joins it, and
// just its seed is taken over. A different policy starts the attempt again under a new generation,
// unlike on a healthy tunnel, where it is pushed to the running engine.
TEST_F(HelperSupervisorTests, connectWhileConnectingAdoptsTheSamePolicyAndRestartsOnAnother) {
    // Failing probes hold the attempt in connecting for the whole test.
    runtime->probeAnswer = [](const std::string&) { return false; };
    run(connect(request()));
    ASSERT_EQ(supervisor->phase(), Phase::connecting);
    const auto generation = supervisor->generation();
    auto seeded = request();
    seeded.handshakeSeed = 5;
    run(connect(seeded));
    EXPECT_EQ(supervisor->generation(), generation);
    EXPECT_EQ(supervisor->desired()->handshakeSeed, 5);

    auto changed = request();
    changed.policy = otherPolicy();
    run(connect(changed));
    EXPECT_EQ(supervisor->generation(), generation + 1);
    EXPECT_EQ(runtime->count("start:wireguard"), 2);
}

// Disarm lifts the protection without touching the engine: it keeps running, and the wanted tunnel
// stays but with protection off, so a later rebuild would not arm it again.
TEST_F(HelperSupervisorTests, disarmKeepsTheEngineAndDropsProtection) {
    auto protectedRequest = request();
    protectedRequest.protection = true;
    connected(protectedRequest);
    HelperReply reply = run(disarm());
    EXPECT_FALSE(reply.error);
    EXPECT_TRUE(runtime->running);
    EXPECT_EQ(runtime->count("disarmProtection"), 1);
    EXPECT_FALSE(supervisor->desired()->protection);
    EXPECT_FALSE(run(status()).retryingProtection);
}

// The url and the readyOnly flag must reach the runtime unchanged. The reply carries the finding
// and no status, and a failure thrown by the runtime becomes the reply's error code.
TEST_F(HelperSupervisorTests, siteCheckPassesTheUrlAndReadyOnly) {
    connected();
    HelperCommand command = siteCheck();
    command.readyOnly = true;
    HelperReply reply = run(command);
    ASSERT_TRUE(reply.siteFinding);
    EXPECT_EQ(reply.siteFinding->url, "https://www.example.com/");
    EXPECT_FALSE(reply.status);
    EXPECT_FALSE(reply.error);
    EXPECT_EQ(runtime->count("siteCheck:ready"), 1);
    runtime->siteCheckFailure = HelperFailure::busy;
    EXPECT_EQ(run(siteCheck()).error, "busy");
}

TEST_F(HelperSupervisorTests, defaultSiteCheckIsServiceUnavailable) {
    // Undoes the fake's own site check so that the default of the runtime interface answers.
    struct Minimal : FakeRuntime {
        using FakeRuntime::FakeRuntime;
        asio::awaitable<Brisko::SiteFinding> siteCheck(std::string url, bool readyOnly) override {
            // The qualified name switches virtual dispatch off; a plain call would come back to
            // this override without end.
            return HelperRuntime::siteCheck(std::move(url), readyOnly);
        }
    };
    runtime = std::make_shared<Minimal>(*clock);
    makeSupervisor();
    connected();
    EXPECT_EQ(run(siteCheck()).error, "serviceUnavailable");
}

// ---- the policy change and its rollback ----------------------------------

TEST_F(HelperSupervisorTests, unconfirmedPolicyPutsTheWantedPolicyBack) {
    struct Case {
        const char* name;
        bool viaConnect;
        bool confirmation;
        const char* code;
    };
    for (const Case& c : {Case{"policy, refused", false, false, "serviceUnavailable"},
                          Case{"connect, refused", true, false, "serviceUnavailable"}}) {
        SCOPED_TRACE(c.name);
        runtime = std::make_shared<FakeRuntime>(*clock);
        makeSupervisor();
        connected();
        runtime->policyConfirmation = c.confirmation;
        auto next = request();
        next.policy = otherPolicy();
        HelperReply reply = run(c.viaConnect ? connect(next) : policy(otherPolicy()));
        EXPECT_EQ(reply.error, c.code);
        // Two pushes in this order: the new policy that was not confirmed, then the earlier one
        // put back.
        EXPECT_EQ(runtime->policies, (std::vector<Brisko::RoutingPolicy>{otherPolicy(), request().policy}));
        EXPECT_EQ(supervisor->desired()->policy, request().policy);
        EXPECT_EQ(run(status()).status->policy, request().policy);
    }
}

// A policy command waits for the engine while a connect with another key replaces the tunnel. When
// the wait ends, the command must see the newer generation, answer busy and leave the new wanted
// tunnel alone.
TEST_F(HelperSupervisorTests, policyDuringItsConfirmationLosesToAReconnect) {
    connected();
    runtime->policyDelay = 1s;
    // send returns without waiting for the answer, which lets the test act while the confirmation
    // is still open.
    auto pending = send(policy(otherPolicy()));
    ASSERT_FALSE(pending->has_value());
    // The tunnel is rebuilt under a new generation while the engine confirms.
    auto changed = request();
    changed.privateKey = Brisko::testing::keyBytes(80);
    run(connect(changed));
    // Dropped before the clock moves, so that a policy call made after the old wait ends does not
    // add another second.
    runtime->policyDelay = 0s;
    clock->advance(1s);
    ASSERT_TRUE(pending->has_value());
    HelperReply reply = **pending;
    EXPECT_EQ(reply.error, "busy");
    EXPECT_EQ(supervisor->desired()->privateKey, changed.privateKey);
    EXPECT_EQ(supervisor->desired()->policy, request().policy);
    // The engine must end on the policy of the new tunnel, whatever the overtaken command had sent
    // it.
    EXPECT_EQ(runtime->policies.back(), request().policy);
}

// The disarm lands while the policy waits for its confirmation. The policy must then be written
// into the wanted tunnel as it is after the wait; storing a copy taken before it would turn
// protection on again.
TEST_F(HelperSupervisorTests, policyReadsTheWantedTunnelAfterTheWait) {
    auto protectedRequest = request();
    protectedRequest.protection = true;
    connected(protectedRequest);
    runtime->policyDelay = 1s;
    auto pending = send(policy(otherPolicy()));
    run(disarm());
    clock->advance(1s);
    ASSERT_TRUE(pending->has_value());
    EXPECT_FALSE((*pending)->error);
    EXPECT_EQ(supervisor->desired()->policy, otherPolicy());
    EXPECT_FALSE(supervisor->desired()->protection);
}

// ---- races ----------------------------------------------------------------

TEST_F(HelperSupervisorTests, connectDuringReadinessWaitEndsTheOldWait) {
    runtime->probeAnswer = [](const std::string&) { return false; };
    run(connect(request()));
    const auto firstGeneration = supervisor->generation();
    // Probes go out at 0, 0.2 and 0.4 s, so at 0.5 s the old wait is in its pause and wakes at 0.6
    // s, when the second attempt already owns the supervisor.
    clock->advance(500ms);
    auto changed = request();
    changed.privateKey = Brisko::testing::keyBytes(80);
    run(connect(changed));
    EXPECT_EQ(supervisor->generation(), firstGeneration + 1);
    // Changed after the second attempt's first probe has failed. That attempt passes at its next
    // probe, 0.2 s later, well within the second that follows.
    runtime->probeAnswer = [](const std::string&) { return true; };
    clock->advance(1s);
    EXPECT_EQ(supervisor->phase(), Phase::connected);
    // One success only: the old wait ended at its next check.
    int connectedRecords = 0;
    for (const auto& r : records) {
        if (r.event == DiagnosticEvent::stateChanged && r.phase == "connected") {
            ++connectedRecords;
            // The value of a state record is the generation, which shows that the success belongs
            // to the second attempt.
            EXPECT_EQ(r.value, static_cast<std::int64_t>(firstGeneration + 1));
        }
    }
    EXPECT_EQ(connectedRecords, 1);
    EXPECT_EQ(clock->pendingSleeps(), 0u);
}

// A health probe is still under way when the tunnel is taken down. Its late failure must not be
// counted, recorded or answered with a rebuild, because it speaks of a tunnel nobody wants any
// more.
TEST_F(HelperSupervisorTests, healthProbeEndingAfterScheduleChangesNothing) {
    connected();
    runtime->probeDelay = 3s;
    runtime->shieldProbe = true;
    runtime->probeAnswer = [](const std::string&) { return false; };
    clock->advance(16s);
    tick();  // starts a health check that is still on the wire
    // Proves that the check is really open; had it ended already, the rest of the test would show
    // nothing.
    ASSERT_TRUE(supervisor->hasWork());
    runtime->probeDelay = 0s;
    runtime->probeAnswer = [](const std::string&) { return true; };
    run(disconnect());
    const auto generation = supervisor->generation();
    // The probe takes 3 s from the tick, so 4 s is enough for it to end after the disconnect.
    clock->advance(4s);  // the old probe answers false now
    EXPECT_EQ(countRecords(DiagnosticEvent::healthFailed), 0);
    EXPECT_EQ(supervisor->generation(), generation);
    EXPECT_EQ(supervisor->phase(), Phase::idle);
}

// ---- fallback ---------------------------------------------------------------

TEST_F(HelperSupervisorTests, autoFallsBackFromWireGuardToVlessAndRemembersIt) {
    auto r = request();
    r.vless = Brisko::testing::validVless();
    runtime->probeAnswer = [](const std::string& t) { return t == "vless"; };
    run(connect(r));
    EXPECT_EQ(supervisor->phase(), Phase::connecting);
    EXPECT_FALSE(run(status()).status->connectingStage);
    clock->advance(1700ms);
    EXPECT_EQ(runtime->count("start:vless"), 0);
    // Keeps VLESS from passing its first probe at once, so the fallback stage can be seen in
    // status.
    runtime->probeAnswer = [](const std::string&) { return false; };
    clock->advance(100ms);  // 1.8 s: the WireGuard budget is spent
    ASSERT_EQ(runtime->count("start:vless"), 1);
    EXPECT_EQ(elapsed(runtime->startTimes[1]), 1.8);
    auto vlessStart = std::find(runtime->calls.begin(), runtime->calls.end(), "start:vless");
    // The engine that failed must be stopped right before the next one starts, so that two never
    // run together.
    EXPECT_EQ(*(vlessStart - 1), "stop");
    EXPECT_EQ(run(status()).status->connectingStage, "fallback");
    // DNS is switched over once an engine has passed its probe, and none has so far.
    EXPECT_EQ(runtime->count("enableDNS"), 0);
    runtime->probeAnswer = [](const std::string& t) { return t == "vless"; };
    // One probe pause: the next VLESS probe passes and ends the attempt.
    clock->advance(200ms);
    EXPECT_EQ(supervisor->phase(), Phase::connected);
    EXPECT_EQ(runtime->count("enableDNS"), 1);
    HelperReply up = run(status());
    EXPECT_EQ(up.status->activeTransport, "vless");
    EXPECT_FALSE(up.status->connectingStage);

    // The next attempt on this network tries VLESS first, with 20 s.
    runtime->calls.clear();
    runtime->probeAnswer = [](const std::string&) { return false; };
    auto changed = r;
    // A new key makes this a different tunnel; the same request on a healthy tunnel would start
    // nothing.
    changed.privateKey = Brisko::testing::keyBytes(80);
    run(connect(changed));
    EXPECT_EQ(runtime->count("start:vless"), 1);
    // Stops one probe pause short of 20 s: 19.8 s plus the 0.2 s below reaches the budget exactly,
    // and WireGuard must start then and no sooner.
    clock->advance(19'800ms);
    EXPECT_EQ(runtime->count("start:wireguard"), 0);
    clock->advance(200ms);
    EXPECT_EQ(runtime->count("start:wireguard"), 1);
    EXPECT_FALSE(run(status()).status->connectingStage);  // WireGuard after VLESS is no fallback stage
}

// Checks how long the first transport gets. It is 20 s when there is nothing to fall back to; with
// a VLESS profile in automatic mode WireGuard gets 1.8 s, or 8 s when the tunnel is protected. A
// mode left out behaves as automatic.
TEST_F(HelperSupervisorTests, readinessBudgetsByModeAndProtection) {
    struct Case {
        const char* name;
        std::optional<Brisko::ProtocolMode> mode;
        bool vless;
        bool protection;
        std::vector<std::string> starts;  // within the first budget plus a little
        double firstBudget;
    };
    const std::vector<Case> cases = {
        {"auto with VLESS", std::nullopt, true, false, {"start:wireguard", "start:vless"}, 1.8},
        {"auto with VLESS, protected",
         Brisko::ProtocolMode::automatic,
         true,
         true,
         {"start:wireguard", "start:vless"},
         8},
        {"auto without VLESS", std::nullopt, false, false, {"start:wireguard"}, 20},
        {"wireguard", Brisko::ProtocolMode::wireguard, true, false, {"start:wireguard"}, 20},
        {"vless", Brisko::ProtocolMode::vless, true, false, {"start:vless"}, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runtime = std::make_shared<FakeRuntime>(*clock);
        runtime->probeAnswer = [](const std::string&) { return false; };
        makeSupervisor();
        auto r = request();
        r.protocolMode = c.mode;
        if (c.vless) r.vless = Brisko::testing::validVless();
        if (c.protection) r.protection = true;
        const auto began = clock->now();
        run(connect(r));
        // Advances exactly the first budget, for example 1.8 to 1800 ms, so a fallback that comes
        // late would leave its start out of the list.
        clock->advance(std::chrono::milliseconds(static_cast<int>(c.firstBudget * 1000)));
        std::vector<std::string> starts;
        for (const auto& call : runtime->calls) {
            if (call.rfind("start:", 0) == 0) starts.push_back(call);
        }
        EXPECT_EQ(starts, c.starts);
        // A second start proves the fallback and its moment. Without one the single budget is
        // spent, and the attempt must have failed with dnsUnavailable.
        if (runtime->startTimes.size() > 1) {
            EXPECT_EQ(runtime->startTimes[1] - began,
                      std::chrono::milliseconds(static_cast<int>(c.firstBudget * 1000)));
        } else {
            EXPECT_EQ(supervisor->phase(), Phase::failed);
            EXPECT_EQ(supervisor->error(), "dnsUnavailable");
        }
    }
}

// A mode that allows VLESS alone does not fall back to WireGuard when the profile is missing; the
// attempt fails before any engine is started.
TEST_F(HelperSupervisorTests, vlessOnlyWithoutProfileFailsWithoutStart) {
    auto r = request();
    r.protocolMode = Brisko::ProtocolMode::vless;
    HelperReply reply = run(connect(r));
    EXPECT_EQ(reply.phase, Phase::failed);
    EXPECT_EQ(reply.error, "vlessUnavailable");
    EXPECT_EQ(runtime->count("start:vless") + runtime->count("start:wireguard"), 0);
}

// Two failures that look alike but are handled differently. An engine that ends while it is probed
// leads to the other transport; a DNS error after a passed probe ends the attempt, even though a
// VLESS profile is at hand.
TEST_F(HelperSupervisorTests, engineExitDuringWireGuardWaitFallsBackButDnsErrorDoesNot) {
    auto r = request();
    r.vless = Brisko::testing::validVless();
    runtime->probeAnswer = [this](const std::string& t) {
        if (t == "wireguard") runtime->running = false;  // the engine dies
        return t == "vless";
    };
    run(connect(r));
    // Far less than the 1.8 s budget, so the fallback comes from the engine's end and not from the
    // time running out.
    clock->advance(200ms);
    EXPECT_EQ(runtime->count("start:vless"), 1);
    EXPECT_EQ(supervisor->phase(), Phase::connected);

    // A new pair is needed: the first supervisor has just succeeded with VLESS and would try it
    // first, and the last check counts VLESS starts.
    runtime = std::make_shared<FakeRuntime>(*clock);
    makeSupervisor();
    runtime->enableDNSFailure = HelperFailure::conflictingNetwork;
    HelperReply reply = run(connect(r));
    EXPECT_EQ(reply.phase, Phase::failed);
    EXPECT_EQ(supervisor->error(), "conflictingNetwork");
    EXPECT_EQ(runtime->count("start:vless"), 0);
}

// The guard comes up beside each engine that started, before its first
// probe; every attempt that does not end connected tears it down with its
// engine, and a start that failed begins none.
TEST_F(HelperSupervisorTests, theGuardBegunBesideEachStartGoesDownWithItsAttempt) {
    // Gives the index of the first such call at or after from, which lets a check skip teardown
    // calls made before a start. A call that is not found gives the size of the log, so an index
    // taken from it must be checked before use.
    auto at = [this](const std::string& call, std::size_t from = 0) {
        auto found = std::find(runtime->calls.begin() + static_cast<std::ptrdiff_t>(from), runtime->calls.end(), call);
        return static_cast<std::size_t>(found - runtime->calls.begin());
    };
    auto r = request();
    r.vless = Brisko::testing::validVless();
    runtime->probeAnswer = [this](const std::string& t) {
        if (t == "wireguard") runtime->running = false;
        return t == "vless";
    };
    run(connect(r));
    clock->advance(200ms);
    ASSERT_EQ(supervisor->phase(), Phase::connected);
    // The order checked from here on is start, guard, probe, DNS: the guard has to be up before
    // the first probe, and DNS follows a passed probe.
    const auto wireguard = at("start:wireguard");
    ASSERT_LT(wireguard + 1, runtime->calls.size());
    EXPECT_EQ(runtime->calls[wireguard + 1], "beginGuard");
    // The engine that died goes down, its guard with it, before the next starts.
    const auto vless = at("start:vless");
    EXPECT_LT(at("stop", wireguard), vless);
    EXPECT_EQ(runtime->calls[vless + 1], "beginGuard");
    EXPECT_LT(vless + 1, at("probe", vless));
    EXPECT_LT(at("probe", vless), at("enableDNS", vless));

    struct Case {
        const char* name;
        std::function<void(FakeRuntime&)> arrange;
        bool protection;
        int guards;
    };
    // Each case breaks the attempt one step later: the start itself, then DNS, then the
    // confirmation of protection. The last number is how many guards must have begun.
    const std::vector<Case> cases = {
        {"refused start",
         [](FakeRuntime& f) { f.startFailure = [](const std::string&) { return HelperFailure::busy; }; }, false, 0},
        {"failed DNS", [](FakeRuntime& f) { f.enableDNSFailure = HelperFailure::conflictingNetwork; }, false, 1},
        {"unconfirmed protection", [](FakeRuntime& f) { f.protectionAnswer = false; }, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runtime = std::make_shared<FakeRuntime>(*clock);
        makeSupervisor();
        c.arrange(*runtime);
        auto attempt = request();
        if (c.protection) attempt.protection = true;
        run(connect(attempt));
        EXPECT_EQ(supervisor->phase(), Phase::failed);
        EXPECT_EQ(runtime->count("beginGuard"), c.guards);
        // Without a guard there is no teardown order to look at.
        if (c.guards == 0) continue;
        const auto begun = at("beginGuard");
        // Searched from the guard onwards, because cleanup before the start may have logged the
        // same calls.
        EXPECT_LT(begun, at("disableDNS", begun));
        EXPECT_LT(begun, at("stop", begun));
        EXPECT_FALSE(runtime->running);
    }
}

TEST_F(HelperSupervisorTests, probesWaitForTheEnginesControllerWithinTheReadinessBudget) {
    // The engine listens 50 ms after its start: the first probe goes out
    // then and passes, with no probe pause.
    runtime->listensAfter = 50ms;
    run(connect(request()));
    EXPECT_EQ(supervisor->phase(), Phase::connecting);
    clock->advance(50ms);
    EXPECT_EQ(supervisor->phase(), Phase::connected);
    ASSERT_EQ(runtime->probeTimes.size(), 1u);
    EXPECT_EQ(elapsed(runtime->probeTimes[0]), 0.05);
    ASSERT_EQ(runtime->controllerBudgets.size(), 1u);
    // With no VLESS profile the first wait is offered the full 20 s.
    EXPECT_EQ(runtime->controllerBudgets[0], 20s);

    // An engine that listens but does not pass yet keeps the 0.2 s pause,
    // and each wait gets what is left of the budget.
    runtime = std::make_shared<FakeRuntime>(*clock);
    makeSupervisor();
    int answers = 0;
    // Two answers fail and the third passes, so the probes fall at 0, 0.2 and 0.4 s.
    runtime->probeAnswer = [&answers](const std::string&) { return ++answers > 2; };
    // The clock is not reset with the runtime, so this part measures from its own start.
    const auto began = clock->now();
    run(connect(request()));
    clock->advance(400ms);
    EXPECT_EQ(supervisor->phase(), Phase::connected);
    ASSERT_EQ(runtime->probeTimes.size(), 3u);
    EXPECT_EQ(runtime->probeTimes[2] - began, 400ms);
    // Each pause comes off what is left: 20 s, then 19.8 s, then 19.6 s. Offering the full budget
    // every time would let an attempt outlast its deadline.
    EXPECT_EQ(runtime->controllerBudgets, (std::vector<ContinuousClock::duration>{20s, 19'800ms, 19'600ms}));
}

TEST_F(HelperSupervisorTests, anEngineThatNeverListensOrEndsMeanwhileFailsAsAFailedProbeWould) {
    // Never listens: the wait spends the whole budget, the one probe fails,
    // and after its pause the deadline gives dnsUnavailable.
    runtime->listensAfter = 1h;
    runtime->probeAnswer = [](const std::string&) { return false; };
    run(connect(request()));
    clock->advance(20s);
    // At 20 s the single probe has just failed and its 0.2 s pause is running, which is why the
    // failure shows at 20.2 s.
    EXPECT_EQ(supervisor->phase(), Phase::connecting);
    clock->advance(200ms);
    EXPECT_EQ(supervisor->phase(), Phase::failed);
    EXPECT_EQ(supervisor->error(), "dnsUnavailable");
    EXPECT_EQ(runtime->probes, 1);

    // Ends before it listens: serviceUnavailable at once, no probe; with a
    // VLESS profile, the fallback follows.
    for (const bool withVless : {false, true}) {
        SCOPED_TRACE(withVless ? "with VLESS" : "WireGuard only");
        runtime = std::make_shared<FakeRuntime>(*clock);
        makeSupervisor();
        runtime->listensAfter = 30ms;
        // The engine ends at 30 ms, while the supervisor is still waiting for it to listen.
        runtime->endsBeforeListening = true;
        auto r = request();
        if (withVless) r.vless = Brisko::testing::validVless();
        run(connect(r));
        clock->advance(30ms);
        EXPECT_EQ(runtime->probes, 0);
        if (withVless) {
            EXPECT_EQ(runtime->count("start:vless"), 1);
            // The VLESS engine takes 30 ms to listen as well, so at this moment its own wait has
            // only begun.
            EXPECT_EQ(supervisor->phase(), Phase::connecting);
        } else {
            EXPECT_EQ(supervisor->phase(), Phase::failed);
            EXPECT_EQ(supervisor->error(), "serviceUnavailable");
        }
    }
}

// With a hold of 250 ms the connect answer is kept back until the attempt succeeds or fails, or
// until the hold runs out. The table has one case for each of these, and the parts after it cover
// a newer command and an attempt that settles at once.
TEST_F(HelperSupervisorTests, aHeldConnectAnswerGoesOutOnceTheAttemptSettles) {
    struct Case {
        const char* name;
        std::function<void(FakeRuntime&)> arrange;
        ContinuousClock::duration answeredAfter;
        Phase settled;
    };
    const std::vector<Case> cases = {
        {"comes up", [](FakeRuntime& r) { r.listensAfter = 40ms; }, 40ms, Phase::connected},
        {"fails",
         [](FakeRuntime& r) {
             r.listensAfter = 40ms;
             r.endsBeforeListening = true;
         },
         40ms, Phase::failed},
        {"still connecting", [](FakeRuntime& r) { r.probeAnswer = [](const std::string&) { return false; }; }, 250ms,
         Phase::connecting},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runtime = std::make_shared<FakeRuntime>(*clock);
        makeSupervisor(250ms);
        c.arrange(*runtime);
        auto pending = send(connect(request()));
        EXPECT_FALSE(pending->has_value());
        // Stops 1 ms early to show that the answer is not out yet; the next millisecond must
        // release it.
        clock->advance(c.answeredAfter - 1ms);
        EXPECT_FALSE(pending->has_value());
        clock->advance(1ms);
        ASSERT_TRUE(pending->has_value());
        // The state right after the decision: a failure reaches the host
        // through its next status query, never as this reply's error.
        EXPECT_EQ((*pending)->phase, Phase::connecting);
        EXPECT_FALSE((*pending)->error);
        EXPECT_EQ(supervisor->phase(), c.settled);
    }

    // A command that opens a newer generation lets the held answer go.
    runtime = std::make_shared<FakeRuntime>(*clock);
    makeSupervisor(250ms);
    // Keeps the attempt from settling by itself, and the clock is not advanced, so the disconnect
    // alone can release the answer.
    runtime->listensAfter = 1h;
    auto pending = send(connect(request()));
    EXPECT_FALSE(pending->has_value());
    run(disconnect());
    EXPECT_TRUE(pending->has_value());

    // An attempt that settled before the answer holds nothing.
    runtime = std::make_shared<FakeRuntime>(*clock);
    makeSupervisor(250ms);
    EXPECT_EQ(run(connect(request())).phase, Phase::connected);
}

// ---- protection -------------------------------------------------------------

TEST_F(HelperSupervisorTests, refusedProtectedStartRepeatsForTwelveSecondsThenRetriesLater) {
    auto r = request();
    r.protection = true;
    runtime->startFailure = [](const std::string&) { return HelperFailure::protectionUnavailable; };
    run(connect(r));
    EXPECT_TRUE(run(status()).retryingProtection);
    clock->advance(12s);
    ASSERT_EQ(runtime->startTimes.size(), 49u);  // 0, 0.25, ... 12.0 s
    for (std::size_t i = 1; i < runtime->startTimes.size(); ++i) {
        EXPECT_EQ(runtime->startTimes[i] - runtime->startTimes[i - 1], 250ms);
    }
    EXPECT_EQ(supervisor->phase(), Phase::failed);
    EXPECT_EQ(supervisor->error(), "protectionUnavailable");
    EXPECT_TRUE(run(status()).retryingProtection);
    runtime->startFailure = nullptr;
    // Planned 2 s after the failure: the next 2 s tick reaches it.
    clock->advance(1s);
    // This tick comes 1 s after the failure, before the planned time, and must not bring the retry
    // forward.
    tick();
    EXPECT_EQ(runtime->startTimes.size(), 49u);
    clock->advance(1s);
    tick();
    EXPECT_EQ(runtime->startTimes.size(), 50u);
    EXPECT_EQ(supervisor->phase(), Phase::connected);
}

// Other failures of a protected start are not repeated within the attempt; they wait for ticks,
// with a delay that doubles from 2 s. After 16 s it would be 32 s, and the limit makes it 30 s.
TEST_F(HelperSupervisorTests, protectedRetriesBackOffToThirtySeconds) {
    auto r = request();
    r.protection = true;
    r.protocolMode = Brisko::ProtocolMode::wireguard;
    runtime->startFailure = [](const std::string&) { return HelperFailure::serviceUnavailable; };
    run(connect(r));
    std::vector<double> gaps;
    // Covers 140 s in steps of 2 s. The first six gaps add up to 90 s, and as all of them are even
    // numbers, a tick falls exactly on each planned time.
    for (int second = 0; second < 140; second += 2) {
        clock->advance(2s);
        tick();
    }
    for (std::size_t i = 1; i < runtime->startTimes.size(); ++i) {
        gaps.push_back(std::chrono::duration<double>(runtime->startTimes[i] - runtime->startTimes[i - 1]).count());
    }
    ASSERT_GE(gaps.size(), 6u);
    EXPECT_EQ(std::vector<double>(gaps.begin(), gaps.begin() + 6), (std::vector<double>{2, 4, 8, 16, 30, 30}));
}

// A conflicting network is not something that waiting cures, so even a protected tunnel plans no
// retry and does not claim to be retrying. A tick that reports a wake-up tries again at once.
TEST_F(HelperSupervisorTests, conflictingNetworkPlansNoRetry) {
    auto r = request();
    r.protection = true;
    runtime->startFailure = [](const std::string&) { return HelperFailure::conflictingNetwork; };
    run(connect(r));
    ticksFor(60s);
    EXPECT_EQ(runtime->startTimes.size(), 1u);
    EXPECT_FALSE(run(status()).retryingProtection);
    // A wake-up forgets the failure and tries again.
    runtime->startFailure = nullptr;
    tick(true);
    EXPECT_EQ(runtime->startTimes.size(), 2u);
}

// The engine may be up, but a protected tunnel that cannot confirm its protection must fail and
// must not be shown as connected.
TEST_F(HelperSupervisorTests, unconfirmedProtectionFailsTheAttempt) {
    auto r = request();
    r.protection = true;
    runtime->protectionAnswer = false;
    HelperReply reply = run(connect(r));
    EXPECT_EQ(reply.error, "protectionUnavailable");
    EXPECT_EQ(reply.phase, Phase::failed);
}

// ---- tick and health -------------------------------------------------------

TEST_F(HelperSupervisorTests, healthProbesEveryFifteenSecondsThenFiveAndRebuildAtTheSixth) {
    connected();
    const auto up = clock->now();
    // Leaves out the readiness probe that brought the tunnel up, so the list below holds health
    // probes alone.
    const auto base = runtime->probeTimes.size();
    ticksFor(16s);  // a passing probe at 16 s
    runtime->probeAnswer = [](const std::string&) { return false; };
    const auto generation = supervisor->generation();
    ticksFor(46s);
    std::vector<double> at;
    // Stops at seven entries because the rebuild after the sixth failure sends readiness probes of
    // its own.
    for (std::size_t i = base; i < runtime->probeTimes.size() && at.size() < 7; ++i) {
        at.push_back(std::chrono::duration<double>(runtime->probeTimes[i] - up).count());
    }
    // 15 s, then 5 s after each failure, on the 2 s ticks.
    EXPECT_EQ(at, (std::vector<double>{16, 32, 38, 44, 50, 56, 62}));
    // Six probes failed but two records were written, so a long outage does not fill the log.
    EXPECT_EQ(countRecords(DiagnosticEvent::healthFailed), 2);
    EXPECT_EQ(countRecords(DiagnosticEvent::recoveryStarted), 1);
    EXPECT_EQ(supervisor->generation(), generation + 1);
}

TEST_F(HelperSupervisorTests, twoFailuresThenAPassRecordsRestored) {
    connected();
    runtime->probeAnswer = [](const std::string&) { return false; };
    // Fails at 16 s and, being due at 21 s, again on the tick at 22 s.
    ticksFor(16s);
    ticksFor(6s);
    HelperReply live = run(status());
    EXPECT_EQ(live.status->healthUnavailable, true);
    EXPECT_FALSE(live.status->statistics);
    // A refusal also carries a status, but without the health flag and with the counters kept;
    // leaving the counters out for an unhealthy tunnel belongs to the status command.
    HelperReply other = run(disarm(otherDevice()));
    EXPECT_FALSE(other.status->healthUnavailable);
    EXPECT_TRUE(other.status->statistics);
    runtime->probeAnswer = [](const std::string&) { return true; };
    // The probe due at 27 s goes out on the tick at 28 s and passes, which ends the outage with a
    // single restored record.
    ticksFor(6s);
    EXPECT_EQ(countRecords(DiagnosticEvent::healthFailed), 2);
    EXPECT_EQ(countRecords(DiagnosticEvent::healthRestored), 1);
    EXPECT_FALSE(run(status()).status->healthUnavailable);
}

TEST_F(HelperSupervisorTests, afterWakeProbesAtOnceThenEveryTwoSecondsAndRebuildAtTheFourth) {
    connected();
    const auto base = runtime->probes;
    clock->advance(2s);
    // A tick that reports a wake-up probes at once instead of waiting out the 15 s.
    tick(true);
    EXPECT_EQ(runtime->probes, base + 1);
    runtime->probeAnswer = [](const std::string&) { return false; };
    const auto generation = supervisor->generation();
    // The pass at 2 s makes the next probe due at 17 s, and these ticks end at 16 s, so the
    // failing answer set above is not read yet.
    ticksFor(14s);  // a pass, so 15 s again
    EXPECT_EQ(runtime->probes, base + 1);
    clock->advance(2s);
    // Fails at once at 18 s, then on the ticks at 20, 22 and 24 s; the fourth failure rebuilds the
    // tunnel.
    tick(true);
    ticksFor(6s);
    EXPECT_EQ(countRecords(DiagnosticEvent::recoveryStarted), 1);
    EXPECT_EQ(supervisor->generation(), generation + 1);
}

// A protected tunnel is checked more strictly: on every 2 s tick, with the protection confirmed
// along with the probe, and with no failure tolerated.
TEST_F(HelperSupervisorTests, protectedTunnelProbesEveryTwoSecondsAndRebuildsAtFirstFailure) {
    auto r = request();
    r.protection = true;
    connected(r);
    const auto base = runtime->probes;
    ticksFor(6s);
    EXPECT_EQ(runtime->probes, base + 3);
    // One confirmation while connecting and one beside each of the three health probes.
    EXPECT_EQ(runtime->count("confirmProtection"), 4);
    const auto generation = supervisor->generation();
    // The probe itself still passes; the missing confirmation is enough to rebuild.
    runtime->protectionAnswer = false;
    ticksFor(2s);
    EXPECT_EQ(supervisor->generation(), generation + 1);
}

// The owner is checked on the tick. Once it is gone, the wanted tunnel is dropped as well, so
// nothing brings it back later.
TEST_F(HelperSupervisorTests, ownerLeavingTheConsoleDropsTheTunnel) {
    connected();
    runtime->owner = false;
    tick();
    HelperReply reply = run(status());
    EXPECT_EQ(reply.phase, Phase::idle);
    EXPECT_FALSE(reply.status->deviceID);
    EXPECT_FALSE(runtime->running);
}

// With no tunnel wanted, a change of network still opens a generation but starts nothing. A lost
// network keeps the phase idle and shows an error, and further ticks with the same network must
// not open more generations.
TEST_F(HelperSupervisorTests, networkChangeWhileIdleOpensAnIdleGeneration) {
    tick();  // the first tick records the network
    const auto generation = supervisor->generation();
    tick();
    EXPECT_EQ(supervisor->generation(), generation);
    runtime->networkAnswer = PhysicalNetwork{"en1", "10.0.0.1", "10.0.0.5"};
    tick();
    EXPECT_EQ(supervisor->generation(), generation + 1);
    EXPECT_EQ(supervisor->phase(), Phase::idle);
    runtime->networkAnswer.reset();
    tick();
    EXPECT_EQ(supervisor->phase(), Phase::idle);
    EXPECT_EQ(supervisor->error(), "networkUnavailable");
    const auto quiet = supervisor->generation();
    tick();
    EXPECT_EQ(supervisor->generation(), quiet);
}

// Without protection a failed attempt is not repeated by time: 30 s of ticks add no start. The
// next change of network is what tries again.
TEST_F(HelperSupervisorTests, failedAttemptWaitsForANetworkChange) {
    runtime->startFailure = [](const std::string&) { return HelperFailure::serviceUnavailable; };
    run(connect(request()));
    ticksFor(30s);
    EXPECT_EQ(runtime->startTimes.size(), 1u);
    runtime->startFailure = nullptr;
    runtime->networkAnswer = PhysicalNetwork{"en1", "10.0.0.1", "10.0.0.5"};
    tick();
    EXPECT_EQ(runtime->startTimes.size(), 2u);
    EXPECT_EQ(supervisor->phase(), Phase::connected);
}

// Status reads whether the engine runs and so reports not ready straight away. The rebuild comes
// with the next tick, without waiting for a health probe to fall due.
TEST_F(HelperSupervisorTests, engineGoneIsRebuiltAtTheNextTick) {
    connected();
    runtime->running = false;
    EXPECT_FALSE(run(status()).status->ready);
    tick();
    EXPECT_EQ(runtime->count("start:wireguard"), 2);
}

// ---- status ------------------------------------------------------------------

TEST_F(HelperSupervisorTests, statusShowsCountersAfterTheFirstFetchAndFetchesOncePerSecond) {
    connected();
    EXPECT_EQ(runtime->statisticsFetches, 1);
    HelperReply first = run(status());
    EXPECT_EQ(first.status->statistics, runtime->statisticsAnswer);
    run(status());
    EXPECT_EQ(runtime->statisticsFetches, 1);
    clock->advance(1s);
    run(status());
    EXPECT_EQ(runtime->statisticsFetches, 2);
    // A fetch that brings nothing leaves the last known counters in place.
    runtime->statisticsAnswer.reset();
    clock->advance(1s);
    EXPECT_EQ(run(status()).status->statistics, Brisko::TunnelStatistics(100, 200, "wireguard"));
}

TEST_F(HelperSupervisorTests, protectionFlagsAreTrueOrAbsent) {
    runtime->releasedAfterReboot = true;
    EXPECT_EQ(run(status()).protectionReleasedAfterReboot, true);
    // False is given as an absent value, and the key is left out of the encoded reply.
    runtime->releasedAfterReboot = false;
    HelperReply reply = run(status());
    EXPECT_FALSE(reply.protectionReleasedAfterReboot.has_value());
    EXPECT_FALSE(reply.retryingProtection.has_value());
    EXPECT_EQ(reply.toJson().count("retryingProtection"), 0u);

    auto r = request();
    r.protection = true;
    // For a protected tunnel this failure plans a retry, so the flag stays true although the phase
    // is already failed.
    runtime->startFailure = [](const std::string&) { return HelperFailure::dnsUnavailable; };
    run(connect(r));
    HelperReply failed = run(status());
    EXPECT_EQ(failed.phase, Phase::failed);
    EXPECT_EQ(failed.retryingProtection, true);
}

// The flag follows the planned retry, not the protection: with a conflicting network nothing is
// planned, so it is absent even though the tunnel was to be protected.
TEST_F(HelperSupervisorTests, failedWithoutPlannedRetryShowsNoRetryingFlag) {
    auto r = request();
    r.protection = true;
    runtime->startFailure = [](const std::string&) { return HelperFailure::conflictingNetwork; };
    run(connect(r));
    HelperReply failed = run(status());
    EXPECT_EQ(failed.phase, Phase::failed);
    EXPECT_FALSE(failed.retryingProtection.has_value());
}

// ---- trace ------------------------------------------------------------------

TEST_F(HelperSupervisorTests, recordsCarryTheTraceOfTheirOwnCommandOnly) {
    // Keeps the attempt waiting, so that work done after the reply also has to carry the trace of
    // the connect that began it.
    runtime->probeAnswer = [](const std::string&) { return false; };
    auto command = connect(request());
    command.traceID = *platform::UUID::fromString("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");
    run(command);
    clock->advance(1s);
    const std::string trace = command.traceID->toString();
    for (const auto& r : records) EXPECT_EQ(r.trace, trace) << Brisko::toString(r.event);
    // Another thread-local binding never leaks out of a record call.
    EXPECT_FALSE(Brisko::DiagnosticContext::operationID());
    records.clear();
    // The tick now takes the tunnel down by itself. The records it writes belong to no command and
    // must not inherit the trace of the earlier connect.
    runtime->owner = false;
    tick();
    ASSERT_FALSE(records.empty());
    for (const auto& r : records) EXPECT_FALSE(r.trace) << Brisko::toString(r.event);
}

TEST_F(HelperSupervisorTests, shutdownRecordsWithoutValueAndRefusesLaterCommands) {
    connected();
    // Posted to the supervisor's strand so that it runs in turn with the supervisor's other work;
    // settle then lets it finish before the checks.
    asio::post(supervisor->strand(), [this] { supervisor->shutdown(); });
    clock->settle();
    EXPECT_FALSE(runtime->running);
    ASSERT_FALSE(records.empty());
    auto stopped = std::find_if(records.begin(), records.end(),
                                [](const Recorded& r) { return r.event == DiagnosticEvent::processStopped; });
    ASSERT_NE(stopped, records.end());
    // State records carry the generation as their value; the record of the stop must leave it
    // empty.
    EXPECT_FALSE(stopped->value);
    EXPECT_EQ(run(connect(request())).error, "serviceUnavailable");
    EXPECT_EQ(supervisor->phase(), Phase::idle);
}

}  // namespace
}  // namespace SentrelKit::testing
