/*
 * Lets supervisor tests run in simulated time, with no real tunnel, network or DNS change. A test
 * sets the fake's answers, acts through run, send, tick or ticksFor, and then reads the fake's
 * call log and the fixture's diagnostic records. Commands and ticks go to the supervisor's strand,
 * and the clock is then settled so the work can proceed before the helper returns. Work waiting on
 * a simulated delay stays suspended until the test advances the clock. Nothing here is locked, so
 * the fake and the records rely on everything sharing one io_context thread.
 */
#pragma once
// A recording HelperRuntime whose answers the test sets, and a fixture that
// runs a HelperSupervisor on one io_context under a ManualClock.
#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "Brisko/tests/TunnelFixtures.h"
#include "SentrelKit/HelperSupervisor.h"
#include "SentrelKit/ManualClock.h"

namespace SentrelKit::testing {

using namespace std::chrono_literals;
using Brisko::HelperCommand;
using Brisko::HelperReply;
using Phase = Brisko::HelperReply::Phase;

// Answers are read when a call runs, so a test can change them between calls. Calls that can fail
// log themselves before throwing, except network, which is not logged.
class FakeRuntime : public HelperRuntime {
public:
    explicit FakeRuntime(ManualClock& clock) : clock_(clock) {}

    // What the next calls answer. A delay suspends the call on the clock;
    // a shielded delay ignores cancellation, as a probe already on the wire would.
    bool owner = true;
    // Clearing this makes network() throw networkFailure, which must then hold a value.
    std::optional<PhysicalNetwork> networkAnswer = PhysicalNetwork{"en0", "192.168.1.1", "192.168.1.10"};
    std::optional<HelperFailure> networkFailure = HelperFailure::networkUnavailable;
    // Left empty, each start succeeds. Otherwise it is asked with the transport's name and returns
    // nothing for success, so a test can fail one transport and let another start.
    std::function<std::optional<HelperFailure>(const std::string& transport)> startFailure;
    // Asked after the probe's delay, so a test can change the outcome while a probe is suspended.
    std::function<bool(const std::string& transport)> probeAnswer = [](const std::string&) { return true; };
    ContinuousClock::duration probeDelay{0};
    bool shieldProbe = false;
    // How long the engine takes to listen (none: it already does); the wait
    // ends there or with its budget. The engine may end during it.
    std::optional<ContinuousClock::duration> listensAfter;
    // Takes effect after the wait, or at once when listensAfter is unset, and shows as isRunning()
    // turning false.
    bool endsBeforeListening = false;
    bool protectionAnswer = true;
    bool policyConfirmation = true;
    ContinuousClock::duration policyDelay{0};
    std::optional<HelperFailure> updatePolicyFailure;
    std::optional<HelperFailure> enableDNSFailure;
    std::optional<HelperFailure> disableDNSFailure;
    std::optional<Brisko::TunnelStatistics> statisticsAnswer = Brisko::TunnelStatistics(100, 200, "wireguard");
    bool releasedAfterReboot = false;
    std::optional<HelperFailure> siteCheckFailure;

    // What happened.
    bool running = false;
    // The last transport that started successfully; stop leaves it in place.
    std::string transport;
    // One log for the order of calls. Owner, network and isRunning queries leave no trace in it;
    // controller waits and statistics fetches are recorded in their own fields below.
    std::vector<std::string> calls;
    // Gets an entry for each attempt, failed ones included, and shares its index with seeds.
    std::vector<ContinuousClock::time_point> startTimes;
    // Holds the policies that were accepted; an update that throws appears in calls but not here.
    std::vector<Brisko::RoutingPolicy> policies;
    std::vector<std::optional<std::int64_t>> seeds;
    int probes = 0;
    std::vector<ContinuousClock::time_point> probeTimes;
    std::vector<ContinuousClock::duration> controllerBudgets;
    int statisticsFetches = 0;

    // Matches the whole entry: after start:wireguard, count("start") is 0 and
    // count("start:wireguard") is 1.
    int count(const std::string& call) const { return static_cast<int>(std::count(calls.begin(), calls.end(), call)); }

    bool consoleIsOwner() override { return owner; }
    PhysicalNetwork network() override {
        if (!networkAnswer) throw HelperFailureException(*networkFailure);
        return *networkAnswer;
    }
    void start(const Brisko::ValidatedStartRequest& request, const PhysicalNetwork& network) override {
        start(request, network, "wireguard");
    }
    void start(const Brisko::ValidatedStartRequest& request, const PhysicalNetwork&, const std::string& name) override {
        calls.push_back("start:" + name);
        startTimes.push_back(clock_.now());
        seeds.push_back(request->handshakeSeed);
        // A failure throws before the two assignments below, so running and transport keep their
        // earlier values.
        if (startFailure) {
            if (auto failure = startFailure(name)) throw HelperFailureException(*failure);
        }
        running = true;
        transport = name;
    }
    void beginGuard() override { calls.push_back("beginGuard"); }
    void stop() override {
        calls.push_back("stop");
        running = false;
    }
    void disarmProtection() override { calls.push_back("disarmProtection"); }
    asio::awaitable<bool> confirmProtection() override {
        calls.push_back("confirmProtection");
        co_return protectionAnswer;
    }
    void updatePolicy(const Brisko::ValidatedPolicy& policy) override {
        calls.push_back("updatePolicy");
        if (updatePolicyFailure) throw HelperFailureException(*updatePolicyFailure);
        policies.push_back(policy.get());
    }
    asio::awaitable<bool> confirmPolicy(Brisko::ValidatedPolicy) override {
        // An awaitable starts when it is awaited, so the entry marks that moment, ahead of the
        // delay, and not the confirmation's end.
        calls.push_back("confirmPolicy");
        if (policyDelay > policyDelay.zero()) co_await clock_.sleep(policyDelay);
        co_return policyConfirmation;
    }
    bool isRunning() override { return running; }
    asio::awaitable<void> awaitController(std::chrono::nanoseconds budget) override {
        controllerBudgets.push_back(budget);
        // The shorter time wins: listening after 5 s with a budget of 3 s resumes after 3 s. The
        // caller gets no result telling the two apart and has to look at isRunning().
        if (listensAfter) co_await clock_.sleep(std::min<ContinuousClock::duration>(*listensAfter, budget));
        if (endsBeforeListening) running = false;
    }
    asio::awaitable<bool> probe() override {
        ++probes;
        calls.push_back("probe");
        probeTimes.push_back(clock_.now());
        if (probeDelay > probeDelay.zero()) {
            if (shieldProbe) {
                auto executor = co_await asio::this_coro::executor;
                // The sleep is spawned with an empty cancellation slot, so cancelling the probe
                // does not reach it and the probe is held until the whole delay has passed. The
                // plain sleep below has no such shield.
                co_await asio::co_spawn(executor, clock_.sleep(probeDelay),
                                        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
            } else {
                co_await clock_.sleep(probeDelay);
            }
        }
        co_return probeAnswer(transport);
    }
    asio::awaitable<Brisko::SiteFinding> siteCheck(std::string url, bool readyOnly) override {
        // The log tells the two kinds of check apart; the finding is the same for both, with just
        // the URL taken from the caller.
        calls.push_back(readyOnly ? "siteCheck:ready" : "siteCheck");
        if (siteCheckFailure) throw HelperFailureException(*siteCheckFailure);
        co_return Brisko::SiteFinding{url, "example.com", "www.example.com", "vpn", "direct", "direct", std::nullopt};
    }
    asio::awaitable<std::optional<Brisko::TunnelStatistics>> statistics() override {
        ++statisticsFetches;
        co_return statisticsAnswer;
    }
    void enableDNS() override {
        calls.push_back("enableDNS");
        if (enableDNSFailure) throw HelperFailureException(*enableDNSFailure);
    }
    void disableDNS() override {
        calls.push_back("disableDNS");
        if (disableDNSFailure) throw HelperFailureException(*disableDNSFailure);
    }
    bool protectionReleasedAfterReboot() const override { return releasedAfterReboot; }

private:
    ManualClock& clock_;
};

// Phase and code are kept as strings of their own, so a record does not depend on the fields
// passed to the callback.
struct Recorded {
    Brisko::DiagnosticEvent event;
    std::optional<std::string> phase;
    std::optional<std::string> code;
    std::optional<std::int64_t> value;
    std::optional<std::string> trace;
};

// Members are built in declaration order, which matters here: the clock needs io, the runtime
// needs the clock, and origin reads the clock. The supervisor is made last, in the constructor.
class SupervisorFixture : public ::testing::Test {
public:
    asio::io_context io;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(io);
    std::shared_ptr<FakeRuntime> runtime = std::make_shared<FakeRuntime>(*clock);
    std::vector<Recorded> records;
    std::shared_ptr<HelperSupervisor> supervisor;
    ContinuousClock::time_point origin = clock->now();

    SupervisorFixture() { makeSupervisor(); }

    // A test can call this again for a supervisor with another hold. The clock, the runtime and
    // the records carry over, so counts then cover both supervisors.
    void makeSupervisor(ContinuousClock::duration connectAnswerHold = ContinuousClock::duration::zero()) {
        HelperSupervisor::Options options;
        options.connectAnswerHold = connectAnswerHold;
        options.record = [this](Brisko::DiagnosticEvent event, const Brisko::DiagnosticFields& fields) {
            // The operation identifier comes from the context current during the callback, so it
            // has to be read here and not when the test looks at the record.
            Recorded entry{event, {}, {}, fields.value, Brisko::DiagnosticContext::operationID()};
            if (fields.phase) entry.phase = std::string(*fields.phase);
            if (fields.code) entry.code = std::string(*fields.code);
            records.push_back(entry);
        };
        supervisor = HelperSupervisor::create(io.get_executor(), runtime, clock, options);
    }

    ~SupervisorFixture() override {
        // Shutdown runs on the strand like other supervisor work. Settling lets it proceed while
        // the clock, the runtime and the records it may use still exist.
        asio::post(supervisor->strand(), [s = supervisor] { s->shutdown(); });
        clock->settle();
    }

    // Seconds since the fixture began, in simulated time.
    double elapsed(ContinuousClock::time_point at) const { return std::chrono::duration<double>(at - origin).count(); }

    // A command's reply once it has finished, filled on the io_context's thread.
    using Pending = std::shared_ptr<std::optional<HelperReply>>;
    // Takes both arguments by value so that the coroutine's frame owns them; a command may stay
    // suspended long after send has returned.
    static asio::awaitable<std::optional<HelperReply>> handled(std::shared_ptr<HelperSupervisor> s,
                                                               HelperCommand command) {
        // As the listener hands it on: decoded and validated from its frame.
        co_return co_await s->handle(HelperCommand::decodeValidated(command.encode()));
    }
    // Returns even when the command has not finished. The test can advance the clock and look at
    // the same Pending again, which the completion handler shares.
    Pending send(HelperCommand command) {
        auto pending = std::make_shared<std::optional<HelperReply>>();
        asio::co_spawn(supervisor->strand(), handled(supervisor, std::move(command)),
                       [pending](std::exception_ptr error, std::optional<HelperReply> reply) {
                           // An exception leaves the reply empty, so an empty Pending means the
                           // command is either still suspended or has failed.
                           if (!error) *pending = std::move(reply);
                       });
        clock->settle();
        return pending;
    }
    HelperReply run(HelperCommand command) {
        auto pending = send(std::move(command));
        EXPECT_TRUE(pending->has_value()) << "the command suspended";
        if (!pending->has_value()) return HelperReply(Phase::idle, std::nullopt, "suspended");
        return **pending;
    }
    void tick(bool woke = false) {
        // The time is read when the posted task runs, so the supervisor sees the clock as it is
        // then.
        asio::post(supervisor->strand(), [this, woke] { supervisor->tick(clock->now(), woke); });
        clock->settle();
    }
    // Lets simulated time pass with the daemon's 2 s ticks.
    void ticksFor(ContinuousClock::duration span) {
        // Time moves in whole 2 s steps, each followed by a tick, so a span of 5 s gives three
        // ticks and ends at 6 s. A span of zero gives none.
        const auto end = clock->now() + span;
        while (clock->now() < end) {
            clock->advance(2s);
            tick();
        }
    }

    static Brisko::TunnelStartRequest request() { return Brisko::testing::validRequest(); }
    // The default identifier in the commands below, taken from the same request that connected()
    // uses, so they address the connected device unless a test passes another or none.
    static platform::UUID device() { return request().profile.deviceID; }
    static platform::UUID otherDevice() { return *platform::UUID::fromString("11111111-2222-3333-4444-555555555555"); }

    static HelperCommand status() { return HelperCommand(HelperCommand::Operation::status); }
    static HelperCommand connect(const Brisko::TunnelStartRequest& r) {
        return HelperCommand(HelperCommand::Operation::connect, r);
    }
    static HelperCommand disconnect(std::optional<platform::UUID> id = device()) {
        return HelperCommand(HelperCommand::Operation::disconnect, std::nullopt, id);
    }
    static HelperCommand policy(const Brisko::RoutingPolicy& p, std::optional<platform::UUID> id = device()) {
        return HelperCommand(HelperCommand::Operation::policy, std::nullopt, id, p);
    }
    static HelperCommand disarm(std::optional<platform::UUID> id = device()) {
        return HelperCommand(HelperCommand::Operation::disarmProtection, std::nullopt, id);
    }
    static HelperCommand siteCheck(std::optional<std::string> url = "https://www.example.com/",
                                   std::optional<platform::UUID> id = device()) {
        return HelperCommand(HelperCommand::Operation::siteCheck, std::nullopt, id, std::nullopt, std::nullopt,
                             std::nullopt, std::nullopt, url);
    }
    // Differs from the initial policy by its site list, which lets a test recognise it in the
    // runtime's policies.
    static Brisko::RoutingPolicy otherPolicy() {
        Brisko::RoutingPolicy p = Brisko::RoutingPolicy::initial();
        p.sites = {"example.com"};
        return p;
    }

    // Connects and lets the first probe pass.
    void connected(const Brisko::TunnelStartRequest& r = request()) {
        // With the fake's default answers the probe has no delay, so settling is enough. A
        // probeDelay set beforehand would leave the probe suspended and the assertion below would
        // fail.
        run(connect(r));
        clock->settle();
        // A failed ASSERT returns from this helper alone; the calling test carries on.
        ASSERT_EQ(supervisor->phase(), Phase::connected);
    }

    int countRecords(Brisko::DiagnosticEvent event) const {
        return static_cast<int>(
            std::count_if(records.begin(), records.end(), [&](const Recorded& r) { return r.event == event; }));
    }
};

}  // namespace SentrelKit::testing
