/*
 * Keeps one tunnel matching the last accepted request, held in desired_. A command or tick that
 * needs a change calls schedule(), which raises generation_, cancels the running task, tears the
 * runtime down and spawns reconcile() to bring the wanted tunnel up through succeed() or fail().
 * Once connected, ticks start health checks and statistics fetches, and repeated failures lead
 * back to schedule(). Tasks run on one strand and no state is locked, so commands and ticks must
 * run there too. State can change at every co_await, so code that resumes compares its saved
 * generation number with generation_ before acting.
 */
#include "SentrelKit/HelperSupervisor.h"

#include <algorithm>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "Brisko/DiagnosticLog.h"

namespace SentrelKit {
namespace {

using Brisko::DiagnosticEvent;
using Brisko::HelperCommand;
using Brisko::HelperReply;
using namespace std::chrono_literals;

// Bounds the repeated starts of one transport candidate while protection is unavailable. With a
// 250 ms pause between tries that is at most about 48 starts.
constexpr auto startWindow = 12s;
constexpr auto startPause = 250ms;
// The full readiness budget. A WireGuard attempt that still has a fallback behind it gets one of
// the configured fallback budgets instead.
constexpr auto readinessTimeout = 20s;
constexpr auto probePause = 200ms;
// Must stay above the longest probe interval in tick(), 15 s, so that moving lastProbe_ back by
// this much makes a probe due at once.
constexpr auto wakeProbeShift = 60s;
constexpr int maxProtectedRetrySeconds = 30;

// The wire code of whatever a runtime step threw.
std::string codeOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const HelperFailureException& failure) {
        // A typed failure keeps its own code. Whatever else was thrown becomes serviceUnavailable,
        // so the text of a foreign exception is not put into a reply.
        return std::string(toString(failure.failure()));
    } catch (...) {
        return std::string(toString(HelperFailure::serviceUnavailable));
    }
}

// Answers false for exceptions of other types, so callers that pick a retry or a fallback by
// failure kind treat unknown errors as final.
bool isFailure(const std::exception_ptr& error, HelperFailure failure) {
    try {
        std::rethrow_exception(error);
    } catch (const HelperFailureException& thrown) {
        return thrown.failure() == failure;
    } catch (...) {
        return false;
    }
}

std::exception_ptr failureOf(HelperFailure failure) { return std::make_exception_ptr(HelperFailureException(failure)); }

bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

}  // namespace

// The supervisor has to be owned by a shared_ptr from the start, because handle() and the spawned
// tasks call shared_from_this() to keep it alive while they are suspended.
std::shared_ptr<HelperSupervisor> HelperSupervisor::create(asio::any_io_executor executor,
                                                           std::shared_ptr<HelperRuntime> runtime,
                                                           std::shared_ptr<Clock> clock, Options options) {
    return std::shared_ptr<HelperSupervisor>(
        new HelperSupervisor(std::move(executor), std::move(runtime), std::move(clock), std::move(options)));
}

// lastProbe_ is initialised from clock_, and members are initialised in the order of their
// declaration, so clock_ must stay declared before lastProbe_ in the class.
HelperSupervisor::HelperSupervisor(asio::any_io_executor executor, std::shared_ptr<HelperRuntime> runtime,
                                   std::shared_ptr<Clock> clock, Options options)
    : strand_(asio::make_strand(std::move(executor))),
      runtime_(std::move(runtime)),
      clock_(std::move(clock)),
      recorder_(std::move(options.record)),
      lastProbe_(clock_->now()),
      wgFastFallbackBudget_(options.wgFastFallbackBudget),
      protectedWgFallbackBudget_(options.protectedWgFallbackBudget),
      connectAnswerHold_(options.connectAnswerHold) {
    if (!recorder_) {
        recorder_ = [](DiagnosticEvent event, const Brisko::DiagnosticFields& fields) {
            Brisko::DiagnosticLog::shared().record(event, fields);
        };
    }
}

void HelperSupervisor::record(DiagnosticEvent event, const Trace& trace, std::optional<Phase> phase,
                              std::optional<std::string> code, bool withValue) {
    Brisko::DiagnosticFields fields;
    if (phase) fields.phase = Brisko::toString(*phase);
    if (code) fields.code = *code;
    // The generation number lets the log entries of one attempt be told apart from those of the
    // attempt that replaced it.
    if (withValue) fields.value = static_cast<std::int64_t>(generation_);
    // Bound for this call only: the supervisor's tasks share the strand's
    // threads with every other command.
    Brisko::DiagnosticContext::Binding binding(trace ? std::optional<std::string_view>(*trace) : std::nullopt);
    recorder_(event, fields);
}

// ---- replies ---------------------------------------------------------------

Brisko::ProviderStatus HelperSupervisor::status(bool liveReadiness, bool running) const {
    // The caller works out `running` once and passes it in, so the readiness flags and the
    // optional fields of one reply cannot contradict each other.
    Brisko::ProviderStatus status;
    if (desired_) status.deviceID = desired_->get().profile.deviceID;
    status.ready = status.dnsReady = status.proxyReady = running;
    // One failed check is not reported; the second one is, and only in replies to status queries.
    // Such a reply also leaves the statistics out, as they may be outdated.
    if (liveReadiness && running && consecutiveHealthFailures_ >= 2) status.healthUnavailable = true;
    if (running && !status.healthUnavailable) status.statistics = statistics_;
    if (running && desired_) status.policy = desired_->encodedPolicy();
    if (running) status.activeTransport = activeTransport_;
    if (phase_ == Phase::connecting) status.connectingStage = connectingStage_;
    return status;
}

HelperReply HelperSupervisor::reply(bool liveReadiness) {
    // Both conditions are needed: if the engine dies between two ticks, phase_ still says
    // connected until the next tick notices.
    const bool running = phase_ == Phase::connected && runtime_->isRunning();
    // Tells a protected tunnel that is still trying, or waiting for its next try, from one that
    // has given up.
    const bool retrying = wantsProtection() && (phase_ == Phase::connecting || protectedRetryAt_.has_value());
    return HelperReply(phase_, status(liveReadiness, running), error_, std::nullopt, std::nullopt, std::nullopt,
                       std::nullopt, retrying, runtime_->protectionReleasedAfterReboot());
}

// The code goes into this reply alone. phase_ and error_ stay as they are, so a refused command
// does not disturb a running tunnel.
HelperReply HelperSupervisor::errorReply(const std::string& code) {
    const bool running = phase_ == Phase::connected && runtime_->isRunning();
    return HelperReply(phase_, status(false, running), code);
}

// ---- commands --------------------------------------------------------------

bool HelperSupervisor::sameDevice(const std::optional<platform::UUID>& deviceID) const {
    // With no wanted tunnel this matches only an absent device ID. Callers that need a tunnel to
    // exist therefore test desired_ as well.
    std::optional<platform::UUID> wanted;
    if (desired_) wanted = desired_->get().profile.deviceID;
    return wanted == deviceID;
}

// The policy is left out of the comparison on purpose: connect() relies on that to apply a policy
// change to a live tunnel without restarting it.
bool HelperSupervisor::sameTunnel(const Brisko::TunnelStartRequest& request) const {
    if (!desired_) return false;
    const Brisko::TunnelStartRequest& wanted = desired_->get();
    return wanted.profile.sameTunnel(request.profile) && wanted.privateKey == request.privateKey &&
           wanted.protection == request.protection && wanted.vless == request.vless &&
           wanted.protocolMode == request.protocolMode;
}

asio::awaitable<HelperReply> HelperSupervisor::handle(HelperCommand::Decoded decoded) {
    // Holds a reference for the whole coroutine, so the supervisor outlives each suspension below
    // even if its other owners let go.
    auto self = shared_from_this();
    const HelperCommand& command = decoded.command;
    if (stopped_) co_return errorReply("serviceUnavailable");
    switch (command.operation) {
        case HelperCommand::Operation::status:
            // The refresh runs as a task of its own and the reply does not wait for it, so new
            // figures may show up only in a later status reply.
            if (phase_ == Phase::connected && consecutiveHealthFailures_ <= 1) {
                refreshStatisticsIfNeeded(1s, clock_->now());
            }
            co_return reply(true);
        case HelperCommand::Operation::connect:
            co_return co_await connect(std::move(decoded));
        case HelperCommand::Operation::disconnect:
            co_return disconnect(command);
        case HelperCommand::Operation::disarmProtection:
            co_return disarmProtection(command);
        case HelperCommand::Operation::policy:
            co_return co_await policy(std::move(decoded));
        case HelperCommand::Operation::siteCheck:
            co_return co_await siteCheck(std::move(decoded.command));
        default:
            co_return errorReply("serviceUnavailable");
    }
}

// Called after the runtime was given a new policy that was then not accepted. desired_ still holds
// the earlier one at that point, so writing it again undoes the change.
void HelperSupervisor::restoreWantedPolicy() {
    if (!desired_) return;
    try {
        runtime_->updatePolicy(desired_->policy());
    } catch (...) {
        // The refusal below is the answer either way; a tick or the next
        // generation rewrites the rule sets from the wanted tunnel.
    }
}

asio::awaitable<HelperReply> HelperSupervisor::connect(HelperCommand::Decoded decoded) {
    Trace trace;
    if (decoded.command.traceID) trace = decoded.command.traceID->toString();
    if (!runtime_->consoleIsOwner()) co_return errorReply("busy");
    if (!decoded.request) co_return errorReply("busy");
    const Brisko::ValidatedStartRequest& validated = *decoded.request;
    const Brisko::TunnelStartRequest& request = validated.get();
    // A tunnel of another device is not replaced silently; it has to be disconnected first.
    if (desired_ && !sameDevice(request.profile.deviceID)) co_return errorReply("busy");

    // Same tunnel and at most one failed health check: only the policy is applied and the
    // connection stays up. From the second failure on, the same request falls through to
    // schedule() and gets a fresh start.
    if (phase_ == Phase::connected && consecutiveHealthFailures_ <= 1 && sameTunnel(request)) {
        try {
            runtime_->updatePolicy(validated.policy());
        } catch (...) {
            co_return errorReply(codeOf(std::current_exception()));
        }
        // Other commands and ticks can run while the confirmation is awaited. The saved number
        // shows afterwards whether the tunnel that was confirmed is still the current one.
        const std::uint64_t noted = generation_;
        bool confirmed = false;
        try {
            confirmed = co_await runtime_->confirmPolicy(validated.policy());
        } catch (...) {
            confirmed = false;
        }
        if (!confirmed) {
            restoreWantedPolicy();
            co_return errorReply("serviceUnavailable");
        }
        if (generation_ != noted || phase_ != Phase::connected) {
            restoreWantedPolicy();
            co_return errorReply("busy");
        }
        // Stored only after the confirmation, so that until then restoreWantedPolicy() has the
        // earlier policy to return to.
        desired_ = validated;
        co_return reply(false);
    }
    // A repeated connect joins the attempt already under way instead of restarting it. A different
    // policy does restart it, since the running attempt was started with the old one. sameTunnel()
    // is false without a wanted tunnel, which is what makes the later use of desired_ valid.
    if (phase_ == Phase::connecting && work_ && sameTunnel(request) && request.policy == desired_->get().policy) {
        desired_ = validated;
        co_return reply(false);
    }
    // An explicit connect starts the retry delays from the beginning. schedule() leaves them
    // alone, because automatic retries pass through it too and their delay must keep growing.
    protectedRetrySeconds_ = 2;
    desired_ = validated;
    schedule(trace);
    // The state right after the decision, as every command answers; sent
    // once the attempt settled, so the host's next status query sees its
    // outcome. An attempt that failed meanwhile reaches the host through that
    // query, where a protected retry is told apart, never through this reply.
    HelperReply answer = reply(false);
    co_await awaitAttempt();
    co_return answer;
}

asio::awaitable<void> HelperSupervisor::awaitAttempt() {
    // There is nothing to wait for when the hold is switched off, when the tear-down failed and no
    // task was started, or when the attempt has already settled.
    if (connectAnswerHold_ <= Clock::duration::zero() || phase_ != Phase::connecting || !work_) co_return;
    auto waiter = std::make_shared<asio::cancellation_signal>();
    attemptWaiters_.push_back(waiter);
    try {
        // The sleep gets its own cancellation slot, so attemptSettled() can end this wait early
        // without cancelling the command that is waiting.
        co_await asio::co_spawn(strand_, clock_->sleep(connectAnswerHold_),
                                asio::bind_cancellation_slot(waiter->slot(), asio::use_awaitable));
    } catch (...) {
        // Woken by attemptSettled(), or the clock failed: either way the
        // reply goes out now.
    }
    // Needed when the hold simply ran out. After attemptSettled() the list no longer contains this
    // waiter and the erase does nothing.
    std::erase(attemptWaiters_, waiter);
}

void HelperSupervisor::attemptSettled() {
    // The list is taken out of the member before the first signal is sent, so a waiter that
    // resumes and erases itself cannot change the list being walked.
    for (const Signal& waiter : std::exchange(attemptWaiters_, {})) waiter->emit(asio::cancellation_type::all);
}

// Clearing desired_ before schedule() turns the next generation into a plain tear-down that ends
// idle. Console ownership is not required here, unlike for the other commands that change the
// tunnel.
HelperReply HelperSupervisor::disconnect(const HelperCommand& command) {
    Trace trace;
    if (command.traceID) trace = command.traceID->toString();
    if (desired_ && !sameDevice(command.deviceID)) return errorReply("busy");
    desired_.reset();
    schedule(trace);
    return reply(false);
}

HelperReply HelperSupervisor::disarmProtection(const HelperCommand& command) {
    if (!runtime_->consoleIsOwner()) return errorReply("busy");
    if (!desired_) return errorReply("busy");
    if (!sameDevice(command.deviceID)) return errorReply("busy");
    // Comes before the change to desired_: if it throws, the wanted tunnel still asks for
    // protection. No new generation is started, so running tasks have to read wantsProtection()
    // again after they were suspended.
    runtime_->disarmProtection();
    desired_ = desired_->withoutProtection();
    return reply(false);
}

asio::awaitable<HelperReply> HelperSupervisor::policy(HelperCommand::Decoded decoded) {
    const HelperCommand& command = decoded.command;
    if (phase_ != Phase::connected) co_return errorReply("busy");
    if (!runtime_->consoleIsOwner()) co_return errorReply("busy");
    if (!desired_ || !sameDevice(command.deviceID)) co_return errorReply("busy");
    if (!decoded.policy) co_return errorReply("busy");
    // An own copy, because it is used again after the wait, to confirm the policy and then to
    // store it.
    const Brisko::ValidatedPolicy wanted = *decoded.policy;
    try {
        runtime_->updatePolicy(wanted);
    } catch (...) {
        co_return errorReply(codeOf(std::current_exception()));
    }
    const std::uint64_t noted = generation_;
    bool confirmed = false;
    try {
        confirmed = co_await runtime_->confirmPolicy(wanted);
    } catch (...) {
        confirmed = false;
    }
    if (!confirmed) {
        restoreWantedPolicy();
        co_return errorReply("serviceUnavailable");
    }
    // A disconnect or a connect for another device may have run during the wait. Storing the
    // policy then would attach it to the wrong tunnel or to none.
    if (generation_ != noted || phase_ != Phase::connected || !desired_ || !sameDevice(command.deviceID)) {
        restoreWantedPolicy();
        co_return errorReply("busy");
    }
    desired_ = desired_->withPolicy(wanted);
    co_return reply(false);
}

asio::awaitable<HelperReply> HelperSupervisor::siteCheck(HelperCommand command) {
    if (phase_ != Phase::connected) co_return errorReply("busy");
    if (!runtime_->consoleIsOwner()) co_return errorReply("busy");
    if (!sameDevice(command.deviceID)) co_return errorReply("busy");
    if (!command.siteURL) co_return errorReply("busy");
    if (!desired_ || !desired_->get().policy.countryRouting) co_return errorReply("splitRoutingDisabled");
    // The check can take a while. A finding from a tunnel that was replaced meanwhile is answered
    // with busy instead of being passed on.
    const std::uint64_t noted = generation_;
    Brisko::SiteFinding finding;
    try {
        finding = co_await runtime_->siteCheck(*command.siteURL, command.readyOnly.value_or(false));
    } catch (...) {
        co_return errorReply(codeOf(std::current_exception()));
    }
    if (generation_ != noted || phase_ != Phase::connected) co_return errorReply("busy");
    // Asked again because policy() can switch country routing off without raising generation_,
    // which the test above would not notice.
    if (!desired_ || !desired_->get().policy.countryRouting) co_return errorReply("splitRoutingDisabled");
    co_return HelperReply(phase_, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, finding);
}

// ---- generations -----------------------------------------------------------

void HelperSupervisor::startWork(asio::awaitable<void> (HelperSupervisor::*task)(std::uint64_t, Trace, Signal),
                                 Trace trace) {
    // work_ is set before the task is spawned, so a task that finishes quickly clears its own
    // entry instead of being marked as running afterwards. The completion handler holds the
    // signal, which must outlive its slot, and the supervisor; it also drops whatever the task
    // threw.
    auto signal = std::make_shared<asio::cancellation_signal>();
    work_ = signal;
    asio::co_spawn(
        strand_, (this->*task)(generation_, std::move(trace), signal),
        asio::bind_cancellation_slot(signal->slot(), [signal, self = shared_from_this()](std::exception_ptr) {}));
}

void HelperSupervisor::cancelWork() {
    // work_ is emptied before the signal goes out, so code that resumes on the cancellation
    // already sees that no task is registered.
    if (auto signal = std::exchange(work_, nullptr)) signal->emit(asio::cancellation_type::all);
}

void HelperSupervisor::cancelStatistics() {
    if (auto signal = std::exchange(statisticsTask_, nullptr)) signal->emit(asio::cancellation_type::all);
}

// Starts a new generation and forgets the failures of the last one. The number is raised before
// the old task is cancelled, so that task finds itself outdated wherever it resumes. It may be
// called from inside the very task it cancels; the caller must then return without touching the
// state again.
void HelperSupervisor::schedule(const Trace& trace) {
    attemptSettled();
    failedAttempt_ = false;
    failedNetwork_.reset();
    protectedRetryAt_.reset();
    statistics_.reset();
    consecutiveHealthFailures_ = 0;
    awaitingPostWakeHealth_ = false;
    ++generation_;
    cancelWork();
    // A failed DNS clean-up leaves the phase failed with cleanupFailed and starts no task. With
    // work_ empty, the next tick sees that code and schedules again.
    if (!tearDown()) return;
    phase_ = desired_ ? Phase::connecting : Phase::idle;
    error_.reset();
    record(DiagnosticEvent::stateChanged, trace, phase_);
    startWork(&HelperSupervisor::reconcile, trace);
}

// Undoes the bring-up in reverse: DNS was enabled last and is disabled first, then the engine
// stops. The engine is stopped even if DNS could not be reset; false then tells the caller to keep
// the failed phase set here.
bool HelperSupervisor::tearDown() {
    currentNetwork_.reset();
    activeTransport_.reset();
    connectingStage_.reset();
    cancelStatistics();
    lastStatisticsRefresh_.reset();
    bool dnsOff = true;
    try {
        runtime_->disableDNS();
    } catch (...) {
        dnsOff = false;
        phase_ = Phase::failed;
        error_ = "cleanupFailed";
        record(DiagnosticEvent::stateChanged, std::nullopt, Phase::failed, "cleanupFailed");
    }
    runtime_->stop();
    return dnsOff;
}

void HelperSupervisor::shutdown() {
    record(DiagnosticEvent::processStopped, std::nullopt, std::nullopt, std::nullopt, false);
    // From here on handle() refuses commands and tick() does nothing, so nothing can start a
    // generation after the one ended below.
    stopped_ = true;
    attemptSettled();
    ++generation_;
    cancelWork();
    desired_.reset();
    cancelStatistics();
    lastStatisticsRefresh_.reset();
    // Without a clean DNS reset the phase stays failed, as tearDown() left it.
    if (tearDown()) phase_ = Phase::idle;
}

// ---- reconcile -------------------------------------------------------------

std::vector<std::string> HelperSupervisor::transportCandidates(const Brisko::TunnelStartRequest& request,
                                                               const PhysicalNetwork& network) const {
    // The order is the order of the attempts. VLESS mode without VLESS settings gives an empty
    // list, which reconcile() reports as vlessUnavailable. In automatic mode a network where VLESS
    // last succeeded tries it first and keeps WireGuard as the fallback; other networks start with
    // WireGuard.
    const auto mode = request.protocolMode.value_or(Brisko::ProtocolMode::automatic);
    if (mode == Brisko::ProtocolMode::wireguard) return {"wireguard"};
    if (mode == Brisko::ProtocolMode::vless) {
        if (request.vless) return {"vless"};
        return {};
    }
    if (!request.vless) return {"wireguard"};
    auto remembered = preferredTransportByNetwork_.find(network.key());
    if (remembered != preferredTransportByNetwork_.end() && remembered->second == "vless") {
        return {"vless", "wireguard"};
    }
    return {"wireguard", "vless"};
}

asio::awaitable<void> HelperSupervisor::reconcile(std::uint64_t g, Trace trace, Signal) {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    // Both tests are needed: the number tells that a newer generation exists, the state that this
    // task was cancelled. A task that is no longer current must leave the shared fields alone, as
    // they may belong to its successor.
    auto current = [&] { return g == generation_ && !cancelled(state); };
    if (!current()) co_return;
    record(DiagnosticEvent::networkCheck, trace);
    PhysicalNetwork network;
    try {
        network = runtime_->network();
    } catch (...) {
        if (current()) fail(g, trace, std::current_exception(), std::nullopt);
        co_return;
    }
    // Nothing is wanted, so noting the network is all that is left. Without it each tick would see
    // a network change and schedule once more.
    if (!desired_) {
        currentNetwork_ = network;
        work_.reset();
        co_return;
    }
    // A copy, because a command can replace or clear desired_ while this attempt is suspended.
    const Brisko::ValidatedStartRequest validated = *desired_;
    const Brisko::TunnelStartRequest& request = validated.get();
    const auto candidates = transportCandidates(request, network);
    if (candidates.empty()) {
        fail(g, trace, failureOf(HelperFailure::vlessUnavailable), network);
        co_return;
    }
    for (std::size_t index = 0; index < candidates.size(); ++index) {
        const std::string& transport = candidates[index];
        const bool last = index + 1 == candidates.size();
        if (!current()) co_return;
        // The stage names only a switch from WireGuard to VLESS. A WireGuard attempt that follows
        // VLESS carries no stage.
        if (index > 0 && transport == "vless") {
            connectingStage_ = "fallback";
        } else {
            connectingStage_.reset();
        }
        record(DiagnosticEvent::routingLaunch, trace);
        // Taken per candidate, so a fallback transport gets the full window again.
        const auto windowEnd = clock_->now() + startWindow;
        if (!current()) co_return;
        for (;;) {
            std::exception_ptr error;
            try {
                runtime_->start(validated, network, transport);
                break;
            } catch (...) {
                error = std::current_exception();
            }
            // Only missing protection is worth repeating, and only for a request that wants it.
            // Other start errors end the whole attempt, without trying the next transport.
            const bool repeat = isFailure(error, HelperFailure::protectionUnavailable) && request.wantsProtection() &&
                                clock_->now() < windowEnd;
            if (!repeat) {
                if (current()) fail(g, trace, error, network);
                co_return;
            }
            try {
                co_await clock_->sleep(startPause);
            } catch (...) {
                if (current()) fail(g, trace, std::current_exception(), network);
                co_return;
            }
            if (!current()) co_return;
        }
        // The guard comes up beside the engine; readiness waits for it, and
        // every way out of this attempt (fallback, failure, a newer
        // generation) tears it down with the engine.
        runtime_->beginGuard();
        auto timeout = std::chrono::duration_cast<Clock::duration>(readinessTimeout);
        // Shortens the wait only when another transport can still be tried. WireGuard alone, or as
        // the last candidate, gets the full 20 s, and so does VLESS in either place.
        if (transport == "wireguard" && !last) {
            timeout = request.wantsProtection() ? protectedWgFallbackBudget_ : wgFastFallbackBudget_;
        }
        std::exception_ptr error;
        bool ready = false;
        try {
            ready = co_await waitForReadiness(g, trace, timeout);
        } catch (...) {
            error = std::current_exception();
        }
        // No error but not ready means a newer generation took over during the wait. work_ and the
        // phase are its own by now, so this task leaves quietly.
        if (!error) {
            if (ready && current()) succeed(g, trace, transport, network);
            co_return;
        }
        if (!current()) co_return;
        // An expired readiness budget (dnsUnavailable) or an engine that stopped
        // (serviceUnavailable) may be cured by the other transport. Unconfirmed protection is not
        // treated that way and fails the attempt.
        const bool fallBack =
            isFailure(error, HelperFailure::dnsUnavailable) || isFailure(error, HelperFailure::serviceUnavailable);
        if (fallBack && !last) {
            runtime_->stop();
            continue;
        }
        fail(g, trace, error, network);
        co_return;
    }
}

asio::awaitable<bool> HelperSupervisor::waitForReadiness(std::uint64_t g, Trace trace, Clock::duration timeout) {
    record(DiagnosticEvent::readinessProbe, trace);
    const auto deadline = clock_->now() + timeout;
    for (;;) {
        // This is how a plain timeout reaches reconcile(): as dnsUnavailable, one of the two codes
        // that allow a fallback.
        if (clock_->now() >= deadline) throw HelperFailureException(HelperFailure::dnsUnavailable);
        if (g != generation_) co_return false;
        if (!runtime_->isRunning()) throw HelperFailureException(HelperFailure::serviceUnavailable);
        // A probe that goes out before the engine listens fails at once and
        // costs a whole probe pause; the pause stays for an engine that
        // listens but does not pass yet.
        try {
            co_await runtime_->awaitController(deadline - clock_->now());
        } catch (...) {
            // Cancelled: a newer generation, which the next check sees.
        }
        if (g != generation_) co_return false;
        if (!runtime_->isRunning()) throw HelperFailureException(HelperFailure::serviceUnavailable);
        bool passed = false;
        try {
            passed = co_await runtime_->probe();
        } catch (...) {
            passed = false;
        }
        if (g != generation_) co_return false;
        // The console changed hands while connecting. The tunnel is given up, and the false result
        // makes reconcile() leave without reporting a failure.
        if (!runtime_->consoleIsOwner()) {
            desired_.reset();
            schedule(trace);
            co_return false;
        }
        if (!passed) {
            // Throws when the task is cancelled. The error passes up to reconcile(), which finds
            // itself outdated and drops it.
            co_await clock_->sleep(probePause);
            continue;
        }
        // DNS is switched over only after a probe has passed, and protection is confirmed after
        // that, with DNS already in place. wantsProtection() is read here and not at the start,
        // since it may have been disarmed meanwhile.
        runtime_->enableDNS();
        if (wantsProtection()) {
            bool confirmed = false;
            try {
                confirmed = co_await runtime_->confirmProtection();
            } catch (...) {
                confirmed = false;
            }
            if (g != generation_) co_return false;
            if (!confirmed) throw HelperFailureException(HelperFailure::protectionUnavailable);
        }
        co_return true;
    }
}

void HelperSupervisor::succeed(std::uint64_t, const Trace& trace, const std::string& transport,
                               const PhysicalNetwork& network) {
    currentNetwork_ = network;
    activeTransport_ = transport;
    connectingStage_.reset();
    // Read by transportCandidates() on the next attempt in the same network, so a transport that
    // worked there is tried first.
    preferredTransportByNetwork_[network.key()] = transport;
    phase_ = Phase::connected;
    error_.reset();
    work_.reset();
    protectedRetrySeconds_ = 2;
    record(DiagnosticEvent::stateChanged, trace, phase_);
    lastProbe_ = clock_->now();
    // Needs the connected phase set above, otherwise the call returns at once. The zero interval
    // makes the first fetch start without delay.
    refreshStatisticsIfNeeded(Clock::duration::zero(), lastProbe_);
    // Last, so that waiting connect commands resume when the new state is complete.
    attemptSettled();
}

void HelperSupervisor::fail(std::uint64_t g, const Trace& trace, std::exception_ptr error,
                            const std::optional<PhysicalNetwork>& network) {
    if (g != generation_) return;
    work_.reset();
    // If the clean-up fails too, its cleanupFailed takes precedence over the error of the attempt,
    // and the tick repeats the clean-up.
    if (!tearDown()) {
        attemptSettled();
        return;
    }
    phase_ = desired_ ? Phase::failed : Phase::idle;
    error_ = codeOf(error);
    if (wantsProtection() && (*error_ == "protectionUnavailable" || *error_ == "networkUnavailable" ||
                              *error_ == "dnsUnavailable" || *error_ == "serviceUnavailable")) {
        // Successive failures wait 2, 4, 8, 16 and then 30 s, as doubling 16 is capped. Success, a
        // wake or an explicit connect goes back to 2 s. Other codes, such as vlessUnavailable, set
        // no retry time.
        protectedRetryAt_ = clock_->now() + std::chrono::seconds(protectedRetrySeconds_);
        protectedRetrySeconds_ = std::min(protectedRetrySeconds_ * 2, maxProtectedRetrySeconds);
    }
    record(DiagnosticEvent::stateChanged, trace, phase_, error_);
    failedAttempt_ = true;
    // tick() holds back further attempts while the network equals this one. It is empty if the
    // network could not be read, and then matches another failed reading.
    failedNetwork_ = network;
    attemptSettled();
}

// ---- tick and health -------------------------------------------------------

void HelperSupervisor::tick(Clock::time_point now, bool wokeFromSleep) {
    if (stopped_) return;
    if (desired_ && !runtime_->consoleIsOwner()) {
        desired_.reset();
        schedule();
        return;
    }
    // What failed before the sleep may work now, so the hold on retries is lifted. A connected
    // tunnel is probed on this tick if nothing else intervenes.
    if (wokeFromSleep) {
        failedAttempt_ = false;
        failedNetwork_.reset();
        protectedRetryAt_.reset();
        protectedRetrySeconds_ = 2;
        if (phase_ == Phase::connected) {
            awaitingPostWakeHealth_ = true;
            lastProbe_ = now - wakeProbeShift;
        }
    }
    // An attempt or a health check is under way and will settle the state itself; scheduling now
    // would cancel it.
    if (work_) return;
    if (error_ == "cleanupFailed") {
        schedule();
        return;
    }
    std::optional<PhysicalNetwork> network;
    try {
        network = runtime_->network();
    } catch (...) {
        network.reset();
    }
    // After a failure in an unchanged network nothing happens until the protected retry is due. An
    // unprotected tunnel has no retry time and waits for a network change, a wake or a command.
    if (failedAttempt_ && network == failedNetwork_) {
        if (!protectedRetryAt_ || now < *protectedRetryAt_) return;
    }
    // A protected tunnel is probed every 2 s at best, an unprotected one every 15 s while healthy
    // and every 5 s once a check failed, or every 2 s if that happened after a wake.
    Clock::duration interval = 15s;
    if (wantsProtection()) {
        interval = 2s;
    } else if (awaitingPostWakeHealth_ && consecutiveHealthFailures_ > 0) {
        interval = 2s;
    } else if (awaitingPostWakeHealth_) {
        interval = 15s;
    } else if (consecutiveHealthFailures_ > 0) {
        interval = 5s;
    }
    // Also the way out of a failed attempt: tearDown() emptied currentNetwork_, so a readable
    // network differs from it and starts the retry.
    if (network != currentNetwork_) {
        schedule();
        return;
    }
    if (desired_ && !runtime_->isRunning()) {
        schedule();
        return;
    }
    if (phase_ == Phase::connected) {
        // With a 15 s interval and a probe 4 s ago, for example, this tick only refreshes
        // statistics that are at least 2 s old.
        if (now - lastProbe_ < interval) {
            if (consecutiveHealthFailures_ <= 1) refreshStatisticsIfNeeded(2s, now);
        } else {
            startWork(&HelperSupervisor::checkHealth, std::nullopt);
        }
    }
}

asio::awaitable<void> HelperSupervisor::checkHealth(std::uint64_t g, Trace trace, Signal) {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    bool passed = false;
    try {
        passed = co_await runtime_->probe();
    } catch (...) {
        passed = false;
    }
    if (g != generation_ || cancelled(state)) co_return;
    lastProbe_ = clock_->now();
    work_.reset();
    bool pass = false;
    if (passed) {
        if (wantsProtection()) {
            bool confirmed = false;
            try {
                confirmed = co_await runtime_->confirmProtection();
            } catch (...) {
                confirmed = false;
            }
            if (g != generation_) co_return;
            if (confirmed) {
                // Protection may have been disarmed during the wait. The result then counts as an
                // ordinary failed check instead of forcing a restart.
                pass = true;
            } else if (wantsProtection()) {
                schedule();
                co_return;
            }
        } else {
            pass = true;
        }
    } else if (wantsProtection()) {
        // A protected tunnel is rebuilt at the first failed probe; the counting below applies to
        // unprotected ones.
        schedule();
        co_return;
    }
    if (pass) {
        if (consecutiveHealthFailures_ >= 2) record(DiagnosticEvent::healthRestored, trace);
        consecutiveHealthFailures_ = 0;
        awaitingPostWakeHealth_ = false;
        co_return;
    }
    ++consecutiveHealthFailures_;
    // Only the first two failures of a row are logged, so a long outage does not fill the log.
    if (consecutiveHealthFailures_ <= 2) record(DiagnosticEvent::healthFailed, trace);
    // Six failures in a row start a recovery, four after a wake. With the intervals in tick() that
    // is at least 25 s or 6 s after the first failure.
    if ((awaitingPostWakeHealth_ && consecutiveHealthFailures_ >= 4) || consecutiveHealthFailures_ >= 6) {
        record(DiagnosticEvent::recoveryStarted, trace);
        schedule();
    }
}

// ---- statistics ------------------------------------------------------------

void HelperSupervisor::refreshStatisticsIfNeeded(Clock::duration minInterval, Clock::time_point now) {
    if (phase_ != Phase::connected || consecutiveHealthFailures_ > 1 || statisticsTask_) return;
    // The interval holds only while there are figures to show. Without any, the next call fetches
    // again.
    if (statistics_ && lastStatisticsRefresh_ && now - *lastStatisticsRefresh_ < minInterval) return;
    auto signal = std::make_shared<asio::cancellation_signal>();
    statisticsTask_ = signal;
    asio::co_spawn(
        strand_, fetchStatistics(generation_, signal),
        asio::bind_cancellation_slot(signal->slot(), [signal, self = shared_from_this()](std::exception_ptr) {}));
}

asio::awaitable<void> HelperSupervisor::fetchStatistics(std::uint64_t expected, Signal signal) {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    std::optional<Brisko::TunnelStatistics> observed;
    try {
        observed = co_await runtime_->statistics();
    } catch (...) {
        observed.reset();
    }
    if (cancelled(state)) {
        // The slot is cleared only if it still belongs to this fetch; a newer one may have taken
        // it after the cancellation.
        if (statisticsTask_ == signal) statisticsTask_.reset();
        co_return;
    }
    finishStatisticsRefresh(signal, expected, std::move(observed));
}

void HelperSupervisor::finishStatisticsRefresh(const Signal& signal, std::uint64_t expected,
                                               std::optional<Brisko::TunnelStatistics> observed) {
    if (statisticsTask_ == signal) statisticsTask_.reset();
    // Figures of an earlier generation are dropped, as they describe a tunnel that is gone.
    if (expected != generation_ || phase_ != Phase::connected) return;
    // Set even if the fetch brought nothing: the old figures stay, and the next try waits for the
    // interval.
    lastStatisticsRefresh_ = clock_->now();
    if (observed) statistics_ = std::move(observed);
}

}  // namespace SentrelKit
