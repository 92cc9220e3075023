#pragma once
// The agent controller: turns one decoded request into one reply. It answers
// "status" from a fresh host snapshot, runs at most one change at a time in
// the background so a client's time limit never cancels it, tracks every
// change under the client's request id (a retry with the same id joins it, a
// later "operation" query fetches its reply), and checks each change against
// the host's state, with the helper's own view for connect and disconnect.
//
// The operation log keeps the last 128 changes in memory, oldest first; its
// lock is held only to look up, join or append, never across a wait. The
// change gate is one permit, taken without waiting and held by the running
// change's background task until its reply is stored.
//
// Thread safety: every member may be called from any thread and any number
// of coroutines at once; a Controller is shared through std::shared_ptr by
// the accept loop, each connection and each background change.
// Failure: nothing throws to the caller; every problem is a failure reply.
// All waits (the 250 ms pauses, the 60 s verification, the client's wait)
// run on the steady clock and are injectable for tests.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <nlohmann/json.hpp>

#include "desktop/agent/Protocol.h"

namespace kestrow_agent::controller {

// The host's reply to one host request, or its error text
// ("invalid_request", "invalid_response", "operationTimedOut",
// "serviceUnavailable").
struct HostOutcome {
    nlohmann::json value;
    std::optional<std::string> error;
};

// The host request function: one host request object in, a reply later.
using HostRequest = std::function<asio::awaitable<HostOutcome>(nlohmann::json request)>;

struct Timing {
    std::chrono::milliseconds poll{250};
    std::size_t loading_checks = 60;
    std::chrono::milliseconds verification{60000};
};

// The shared state of one change: the result slot, the wake-up of every
// connection waiting for it, and the holder count (the log record and each
// waiting connection). A reply is stored only while a holder is left.
class OperationState {
public:
    explicit OperationState(std::size_t holders) : holders_(holders) {}

    void hold();
    // Gives one holder up; the last one wakes anyone still waiting.
    void release();
    // Stores the reply and wakes the waiters; false (and nothing stored)
    // when no holder is left.
    bool store(protocol::Reply reply);
    std::optional<protocol::Reply> result() const;
    // The stored reply, waiting until it is stored, every holder is gone, or
    // `limit` has passed; empty when none was stored by then.
    asio::awaitable<std::optional<protocol::Reply>> wait(std::chrono::steady_clock::duration limit);

private:
    using Wakeup = asio::experimental::concurrent_channel<void(std::error_code, bool)>;
    void wake_all();

    mutable std::mutex lock_;
    std::optional<protocol::Reply> result_;
    std::size_t holders_;
    std::vector<std::weak_ptr<Wakeup>> waiters_;
};

struct Operation {
    std::string id;
    protocol::Command command;
    std::shared_ptr<OperationState> state;
};

class Controller : public std::enable_shared_from_this<Controller> {
public:
    static constexpr std::size_t log_limit = 128;

    // Background changes run on strands of `executor`.
    static std::shared_ptr<Controller> create(asio::any_io_executor executor, HostRequest host, Timing timing = {});

    // One request, envelope checks first: version, id, waitSeconds, retired
    // commands, the queried id; then the query, the status read or the
    // change through the operation log.
    asio::awaitable<protocol::Reply> handle(protocol::Request request);

    // Runs one command against the host and verifies it.
    asio::awaitable<protocol::Reply> execute(protocol::Command command);

    // One state fetch: the public state, or the failure reply of a host
    // request that failed.
    asio::awaitable<std::variant<nlohmann::json, protocol::Reply>> state();

    // The ids in the log, oldest first (for tests and diagnostics).
    std::vector<std::string> logged_ids() const;

private:
    Controller(asio::any_io_executor executor, HostRequest host, Timing timing);

    class Permit;
    asio::awaitable<protocol::Reply> change(protocol::Request request);
    void dispatch(std::shared_ptr<Permit> permit, std::shared_ptr<OperationState> state, protocol::Command command,
                  std::string id);
    asio::awaitable<protocol::Reply> run_change(protocol::Command command, nlohmann::json state);
    asio::awaitable<protocol::Reply> verify(bool wanted, nlohmann::json state);
    asio::awaitable<void> pause(std::chrono::steady_clock::duration duration);

    asio::any_io_executor executor_;
    HostRequest host_;
    Timing timing_;
    mutable std::mutex log_lock_;
    std::deque<Operation> log_;
    std::atomic<bool> gate_taken_{false};
};

}  // namespace kestrow_agent::controller
