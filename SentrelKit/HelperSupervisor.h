#pragma once
// The helper's tunnel state machine: it answers the tunnel commands at once,
// runs the slow work (engine start, readiness, fallback, health checks,
// statistics) as tasks, and drives retries from the daemon's 2 s tick. It
// reaches the system only through its HelperRuntime.
//
// Thread safety: a serialised object. Every member function runs on
// strand(): handle() is an awaitable to co_spawn there; tick() and shutdown()
// are plain calls to post there. Between the suspensions of handle() and of
// its own tasks, other commands and ticks run; every continuation compares
// the generation it started in with the current one and changes nothing once
// a newer generation exists. schedule() and shutdown() cancel the running
// task through its cancellation signal.
//
// Failures never leave it as exceptions: a command's failure is its error
// reply, a task's failure its phase and code. An error that is not a
// HelperFailure reads as "serviceUnavailable".
//
// Trace: the trace id of the command that opened a generation is bound only
// around the supervisor's own records of that command and generation, never
// across a suspension.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>

#include "Brisko/DiagnosticRecord.h"
#include "Brisko/HelperCommand.h"
#include "Brisko/HelperReply.h"
#include "SentrelKit/ContinuousClock.h"
#include "SentrelKit/HelperRuntime.h"

namespace SentrelKit {

class HelperSupervisor : public std::enable_shared_from_this<HelperSupervisor> {
public:
    using Clock = ContinuousClock;
    using Strand = asio::strand<asio::any_io_executor>;
    // Receives each record with the trace bound as the record's context.
    using Recorder = std::function<void(Brisko::DiagnosticEvent, const Brisko::DiagnosticFields&)>;

    struct Options {
        // Readiness budget of WireGuard when another transport follows it.
        Clock::duration wgFastFallbackBudget = std::chrono::milliseconds(1800);
        // The same with session protection.
        Clock::duration protectedWgFallbackBudget = std::chrono::seconds(8);
        // How long a connect that opened a new attempt holds its reply for
        // that attempt to come up or fail (the daemon passes 250 ms, the
        // host's status poll interval). The host asks for the status at once
        // after the answer, so a tunnel that came up meanwhile is seen
        // without waiting for a poll. The reply is still the one made right
        // after the decision. Zero answers at once.
        Clock::duration connectAnswerHold = Clock::duration::zero();
        // Empty: the process's DiagnosticLog.
        Recorder record;
    };

    static std::shared_ptr<HelperSupervisor> create(asio::any_io_executor executor,
                                                    std::shared_ptr<HelperRuntime> runtime,
                                                    std::shared_ptr<Clock> clock, Options options);
    HelperSupervisor(const HelperSupervisor&) = delete;
    HelperSupervisor& operator=(const HelperSupervisor&) = delete;

    const Strand& strand() const { return strand_; }

    // Answers one tunnel command; never throws.
    asio::awaitable<Brisko::HelperReply> handle(Brisko::HelperCommand::Decoded command);
    // The daemon's periodic step, with whether the machine slept since the last one.
    void tick(Clock::time_point now, bool wokeFromSleep);
    // Ends the supervisor's work for good: the tunnel comes down, every later
    // command is refused with "serviceUnavailable".
    void shutdown();

    // Read-only views, for the daemon's log and the tests.
    std::uint64_t generation() const { return generation_; }
    Brisko::HelperReply::Phase phase() const { return phase_; }
    const std::optional<std::string>& error() const { return error_; }
    std::optional<Brisko::TunnelStartRequest> desired() const {
        if (!desired_) return std::nullopt;
        return desired_->get();
    }
    bool hasWork() const { return work_ != nullptr; }

private:
    using Phase = Brisko::HelperReply::Phase;
    using Trace = std::optional<std::string>;
    using Signal = std::shared_ptr<asio::cancellation_signal>;

    HelperSupervisor(asio::any_io_executor executor, std::shared_ptr<HelperRuntime> runtime,
                     std::shared_ptr<Clock> clock, Options options);

    void record(Brisko::DiagnosticEvent event, const Trace& trace, std::optional<Phase> phase = std::nullopt,
                std::optional<std::string> code = std::nullopt, bool withValue = true);

    Brisko::HelperReply reply(bool liveReadiness);
    Brisko::ProviderStatus status(bool liveReadiness, bool running) const;
    Brisko::HelperReply errorReply(const std::string& code);

    bool sameDevice(const std::optional<platform::UUID>& deviceID) const;
    bool sameTunnel(const Brisko::TunnelStartRequest& request) const;
    bool wantsProtection() const { return desired_ && desired_->get().wantsProtection(); }

    asio::awaitable<Brisko::HelperReply> connect(Brisko::HelperCommand::Decoded command);
    // Returns once the attempt just scheduled has left connecting, a newer
    // generation began or the supervisor stopped, or after connectAnswerHold.
    asio::awaitable<void> awaitAttempt();
    // Ends every awaitAttempt() now.
    void attemptSettled();
    asio::awaitable<Brisko::HelperReply> policy(Brisko::HelperCommand::Decoded command);
    asio::awaitable<Brisko::HelperReply> siteCheck(Brisko::HelperCommand command);
    Brisko::HelperReply disconnect(const Brisko::HelperCommand& command);
    Brisko::HelperReply disarmProtection(const Brisko::HelperCommand& command);
    // Puts the engine back on the wanted policy after a policy change was not confirmed.
    void restoreWantedPolicy();

    void schedule(const Trace& trace = std::nullopt);
    bool tearDown();
    void startWork(asio::awaitable<void> (HelperSupervisor::*task)(std::uint64_t, Trace, Signal), Trace trace);
    void cancelWork();
    void cancelStatistics();

    asio::awaitable<void> reconcile(std::uint64_t generation, Trace trace, Signal signal);
    asio::awaitable<bool> waitForReadiness(std::uint64_t generation, Trace trace, Clock::duration timeout);
    void succeed(std::uint64_t generation, const Trace& trace, const std::string& transport,
                 const PhysicalNetwork& network);
    void fail(std::uint64_t generation, const Trace& trace, std::exception_ptr error,
              const std::optional<PhysicalNetwork>& network);
    asio::awaitable<void> checkHealth(std::uint64_t generation, Trace trace, Signal signal);

    void refreshStatisticsIfNeeded(Clock::duration minInterval, Clock::time_point now);
    asio::awaitable<void> fetchStatistics(std::uint64_t generation, Signal signal);
    void finishStatisticsRefresh(const Signal& signal, std::uint64_t expected,
                                 std::optional<Brisko::TunnelStatistics> observed);

public:
    // The transports to try, in order.
    std::vector<std::string> transportCandidates(const Brisko::TunnelStartRequest& request,
                                                 const PhysicalNetwork& network) const;

private:
    Strand strand_;
    std::shared_ptr<HelperRuntime> runtime_;
    std::shared_ptr<Clock> clock_;
    Recorder recorder_;

    std::optional<Brisko::TunnelStatistics> statistics_;
    Signal statisticsTask_;
    std::optional<Clock::time_point> lastStatisticsRefresh_;
    std::optional<Brisko::ValidatedStartRequest> desired_;
    std::optional<PhysicalNetwork> currentNetwork_;
    std::uint64_t generation_ = 0;
    Signal work_;
    Phase phase_ = Phase::idle;
    std::optional<std::string> error_;
    bool stopped_ = false;
    Clock::time_point lastProbe_;
    int consecutiveHealthFailures_ = 0;
    bool awaitingPostWakeHealth_ = false;
    bool failedAttempt_ = false;
    std::optional<PhysicalNetwork> failedNetwork_;
    std::optional<Clock::time_point> protectedRetryAt_;
    int protectedRetrySeconds_ = 2;
    std::optional<std::string> activeTransport_;
    std::optional<std::string> connectingStage_;
    std::map<std::string, std::string> preferredTransportByNetwork_;
    Clock::duration wgFastFallbackBudget_;
    Clock::duration protectedWgFallbackBudget_;
    Clock::duration connectAnswerHold_;
    std::vector<Signal> attemptWaiters_;
};

}  // namespace SentrelKit
