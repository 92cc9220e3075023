/*
 * Runs agent commands against the host and makes sure that at most one change is in progress.
 * handle checks a request and either answers it from the log, runs a read directly or passes it to
 * change. A change is logged under its request id and runs in a coroutine of its own, while the
 * caller waits on a shared OperationState for a limited time. execute reads the host's state
 * first, run_change sends the host request and judges the answer, and verify polls until a connect
 * or disconnect has really taken effect. The log and each OperationState have their own mutex, and
 * neither is held across a suspension.
 */
#include "desktop/agent/Controller.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

namespace kestrow_agent::controller {

namespace {

using nlohmann::json;
using protocol::Command;
using protocol::Reply;

// Errors arrive as values instead of exceptions, so the cancelled side of a race between a channel
// and a timer does not throw.
constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);

// A missing member or one of another type reads as false. find on a value that is not an object
// gives end(), so null is accepted too.
bool isTrue(const json& state, const char* key) {
    auto member = state.find(key);
    return member != state.end() && member->is_boolean() && member->get<bool>();
}

bool isText(const json& state, const char* key, std::string_view text) {
    auto member = state.find(key);
    return member != state.end() && member->is_string() && member->get_ref<const std::string&>() == text;
}

// Unlike !isTrue, a missing member equals neither true nor false, so absent data cannot confirm a
// wanted "off".
bool booleanEquals(const json& state, const char* key, bool wanted) {
    auto member = state.find(key);
    return member != state.end() && member->is_boolean() && member->get<bool>() == wanted;
}

bool blocked(const json& state) { return isText(state, "phase", "loading") || isTrue(state, "busy"); }

// Gives a copy, which stays valid when the caller moves the state into its reply.
std::optional<std::string> errorText(const json& object) {
    if (!object.is_object()) return std::nullopt;
    auto member = object.find("error");
    if (member == object.end() || !member->is_string()) return std::nullopt;
    return member->get<std::string>();
}

// The host's error codes that have an agent word of their own.
std::string agentCode(const std::string& host) {
    if (host == "stateChanged") return "state_changed";
    if (host == "approvalRequired") return "setup_required";
    if (host == "signInRequired") return "login_required";
    return host;
}

// The reference points into the given state and dies when that state is moved or replaced. A
// missing member gives a shared null.
const json& networkOf(const json& state) {
    static const json none;
    auto member = state.find("network");
    return member == state.end() ? none : *member;
}

}  // namespace

// ---- OperationState ----

void OperationState::hold() {
    // A holder is someone who may still want the reply: the log's record or a waiting caller. The
    // running job does not count as one.
    std::lock_guard guard(lock_);
    ++holders_;
}

void OperationState::release() {
    bool last = false;
    {
        std::lock_guard guard(lock_);
        // The check keeps a surplus release from wrapping the count.
        if (holders_ > 0) --holders_;
        last = holders_ == 0;
    }
    // wake_all takes lock_ itself, so it has to run after the guard's scope has ended. Waking lets
    // remaining waits finish, as no reply will be kept any more.
    if (last) wake_all();
}

bool OperationState::store(Reply reply) {
    {
        std::lock_guard guard(lock_);
        // With no holder left nobody can fetch the reply, so it is dropped and the caller told so.
        if (holders_ == 0) return false;
        result_ = std::move(reply);
    }
    // The result is in place before anyone wakes, so a woken wait finds it.
    wake_all();
    return true;
}

std::optional<Reply> OperationState::result() const {
    std::lock_guard guard(lock_);
    return result_;
}

void OperationState::wake_all() {
    std::vector<std::weak_ptr<Wakeup>> waiters;
    {
        std::lock_guard guard(lock_);
        // The list is taken out under the lock and the sends happen outside it. Waits that already
        // ended have dropped their channel, and their weak pointers lock to null.
        waiters.swap(waiters_);
    }
    for (auto& weak : waiters)
        if (auto waiter = weak.lock()) waiter->try_send(std::error_code{}, true);
}

// Gives the reply, or nothing when the limit passes first or no holder is left. Running out of
// time does not stop the operation.
asio::awaitable<std::optional<Reply>> OperationState::wait(std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    // The single slot keeps a wake-up sent before async_receive starts, so it is not lost.
    auto wakeup = std::make_shared<Wakeup>(executor, 1);
    {
        // Registered before the slot is read, so a reply stored in between
        // still wakes this wait.
        std::lock_guard guard(lock_);
        if (result_) co_return result_;
        if (holders_ == 0) co_return std::nullopt;
        waiters_.push_back(wakeup);
    }
    asio::steady_timer timer(executor, limit);
    co_await (wakeup->async_receive(tuple) || timer.async_wait(tuple));
    // Which side ended the race does not matter: the slot is read again, so a reply stored just as
    // the timer fires is still returned.
    co_return result();
}

// ---- Controller ----

// The change gate's one permit, given back when the last owner drops it.
class Controller::Permit {
public:
    explicit Permit(std::shared_ptr<Controller> owner) : owner_(std::move(owner)) {}
    ~Permit() { owner_->gate_taken_.store(false); }
    // A copy would open the gate a second time, perhaps while another change holds it.
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;

private:
    // Keeps the Controller, and with it the gate flag, alive until the destructor has run.
    std::shared_ptr<Controller> owner_;
};

Controller::Controller(asio::any_io_executor executor, HostRequest host, Timing timing)
    : executor_(std::move(executor)), host_(std::move(host)), timing_(timing) {}

// change and dispatch call shared_from_this, which needs an object already owned by a shared_ptr.
std::shared_ptr<Controller> Controller::create(asio::any_io_executor executor, HostRequest host, Timing timing) {
    return std::shared_ptr<Controller>(new Controller(std::move(executor), std::move(host), timing));
}

// Oldest first, since new records are added at the back.
std::vector<std::string> Controller::logged_ids() const {
    std::lock_guard guard(log_lock_);
    std::vector<std::string> ids;
    for (const auto& record : log_) ids.push_back(record.id);
    return ids;
}

asio::awaitable<Reply> Controller::handle(protocol::Request request) {
    if (request.version != protocol::protocol_version) co_return Reply::failure("incompatible_protocol", nullptr);
    if (!protocol::is_uuid(request.id)) co_return Reply::failure("invalid_arguments", nullptr);
    // Both ends are allowed: 1 and 120 pass, 0 and 121 are refused.
    if (request.wait_seconds < 1 || request.wait_seconds > 120) co_return Reply::failure("invalid_arguments", nullptr);
    switch (request.command.kind()) {
        case protocol::CommandKind::retired:
            co_return Reply::failure("unsupported_command", nullptr);
        case protocol::CommandKind::query: {
            const std::string& queried = *request.command.id;
            if (!protocol::is_uuid(queried)) co_return Reply::failure("invalid_arguments", nullptr);
            // The guard lives until co_return, with no co_await in between.
            std::lock_guard guard(log_lock_);
            for (const auto& record : log_) {
                if (record.id != queried) continue;
                if (auto stored = record.state->result()) co_return *stored;
                co_return pending(queried);
            }
            // An id that has been pushed out of the log gets the same answer as one never seen.
            co_return Reply::with_id(Reply::failure("operation_unknown", nullptr), queried);
        }
        case protocol::CommandKind::read:
            // Reads bypass the log and the gate, so they are answered while a change is running.
            co_return co_await execute(std::move(request.command));
        case protocol::CommandKind::change:
            break;
    }
    co_return co_await change(std::move(request));
}

// Repeating a request with the same id and command joins the first run instead of starting
// another.
asio::awaitable<Reply> Controller::change(protocol::Request request) {
    std::shared_ptr<OperationState> state;
    {
        // One lock covers the search, the gate and the new record, so two requests with the same
        // id cannot both start.
        std::unique_lock guard(log_lock_);
        for (const auto& record : log_) {
            if (record.id != request.id) continue;
            // An id stands for one command: reusing the id of a connect for a disconnect is
            // refused.
            if (!(record.command == request.command))
                co_return Reply::with_id(Reply::failure("request_id_conflict", nullptr), request.id);
            state = record.state;
            // Taken under log_lock_, before the log can drop the record, so the count cannot reach
            // zero before this caller waits.
            state->hold();
            break;
        }
        if (!state) {
            bool expected = false;
            // Refused before anything is logged, so the same id can be sent again later.
            if (!gate_taken_.compare_exchange_strong(expected, true)) co_return Reply::failure("busy", nullptr);
            // From here on the gate reopens when the last copy of the permit goes, even if a later
            // step throws.
            auto permit = std::make_shared<Permit>(shared_from_this());
            // The gate reopens only after the running change has stored its reply, so the records
            // dropped here are finished ones. A caller still holding a state keeps it alive.
            while (log_.size() >= log_limit) {
                log_.front().state->release();
                log_.pop_front();
            }
            // The 2 matches two releases: one when the log drops the record, one after this
            // caller's wait.
            state = std::make_shared<OperationState>(2);
            log_.push_back(Operation{request.id, request.command, state});
            dispatch(std::move(permit), state, request.command, request.id);
        }
    }
    // If a change takes 30 seconds and the wait is 10, the caller gets a pending reply after 10. A
    // query for the id, or the same request again, later finds the result.
    auto stored = co_await state->wait(std::chrono::seconds(request.wait_seconds));
    state->release();
    if (stored) co_return *stored;
    co_return pending(request.id);
}

void Controller::dispatch(std::shared_ptr<Permit> permit, std::shared_ptr<OperationState> state, Command command,
                          std::string id) {
    // Keeps the Controller alive for as long as the job runs, even if every caller has gone.
    auto self = shared_from_this();
    asio::co_spawn(
        asio::make_strand(executor_),
        [self, permit, state, command = std::move(command), id = std::move(id)]() mutable -> asio::awaitable<void> {
            Reply reply;
            try {
                reply = co_await self->execute(std::move(command));
            } catch (...) {
                // Every exception becomes a reply. Without one the record would stay pending for
                // good.
                reply = Reply::failure("serviceUnavailable", nullptr);
            }
            state->store(Reply::with_id(std::move(reply), id));
            // The gate opens only after the reply is stored.
            permit.reset();
        },
        asio::detached);
}

asio::awaitable<void> Controller::pause(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    // A timer error ends the pause early rather than throwing.
    co_await timer.async_wait(tuple);
}

// Gives either the state, passed through public_state, or a finished failure reply that the caller
// returns as it is.
asio::awaitable<std::variant<json, Reply>> Controller::state() {
    json request = json::object();
    request["operation"] = "status";
    HostOutcome outcome = co_await host_(std::move(request));
    std::variant<json, Reply> fetched;
    if (outcome.error) {
        fetched.emplace<Reply>(Reply::failure(*outcome.error, nullptr));
    } else {
        fetched.emplace<json>(protocol::public_state(std::move(outcome.value)));
    }
    co_return fetched;
}

// Every command starts from a fresh state. A status ends there, and a change needs it to decide
// whether it may run.
asio::awaitable<Reply> Controller::execute(Command command) {
    auto fetched = co_await state();
    if (auto* failed = std::get_if<Reply>(&fetched)) co_return std::move(*failed);
    json current = std::get<json>(std::move(fetched));
    if (command.operation == protocol::Operation::status) co_return Reply::success("observed", std::move(current));
    if (command.operation == protocol::Operation::connect) {
        // Only connect waits for a busy or loading host. With 5 checks and a poll of one second it
        // pauses for at most 5 seconds, plus the time of the host calls.
        for (std::size_t check = 0; check < timing_.loading_checks && blocked(current); ++check) {
            co_await pause(timing_.poll);
            auto again = co_await state();
            if (auto* failed = std::get_if<Reply>(&again)) co_return std::move(*failed);
            current = std::get<json>(std::move(again));
        }
    }
    // Catches other changes at once, and a connect whose checks ran out.
    if (blocked(current)) co_return Reply::failure("busy", std::move(current));
    co_return co_await run_change(std::move(command), std::move(current));
}

// The first switch refuses the command or builds the host request, the second decides what the
// host's answer proves. The optional fields read here must have been filled in for the command's
// operation.
asio::awaitable<Reply> Controller::run_change(Command command, json current) {
    json request;
    switch (command.operation) {
        case protocol::Operation::routing:
            request = {{"operation", "countryRouting"}, {"countryRouting", *command.enabled}};
            break;
        case protocol::Operation::protection:
            // A state without a boolean killSwitch means the host offers no such setting, so
            // nothing is sent.
            if (auto member = current.find("killSwitch"); member == current.end() || !member->is_boolean())
                co_return Reply::failure("unsupported_command", std::move(current));
            request = {{"operation", "settings"}, {"killSwitch", *command.enabled}};
            break;
        case protocol::Operation::sites: {
            static const std::vector<std::pair<std::string, std::string>> actions{{"add", "siteAdd"},
                                                                                  {"open", "siteOpen"},
                                                                                  {"check", "siteCheck"},
                                                                                  {"remove", "siteRemove"},
                                                                                  {"managed", "siteManaged"}};
            std::string operation;
            for (const auto& [action, name] : actions)
                if (*command.action == action) operation = name;
            // An action outside the table, such as "list", leaves the name empty and is refused
            // before the host is asked.
            if (operation.empty()) co_return Reply::failure("invalid_arguments", std::move(current));
            request = {{"operation", operation},
                       {"siteURL", command.url ? json(*command.url) : json(nullptr)},
                       {"enabled", command.enabled ? json(*command.enabled) : json(nullptr)}};
            break;
        }
        case protocol::Operation::apps:
            if (*command.action != "add" && *command.action != "remove")
                co_return Reply::failure("invalid_arguments", std::move(current));
            request = {{"operation", *command.action == "add" ? "appAdd" : "appRemove"}, {"appPath", *command.path}};
            break;
        case protocol::Operation::connect:
            // Both are needed: a link that is up while desiredConnected is false still goes on to
            // a connect request.
            if (connected(current) && isTrue(current, "desiredConnected"))
                co_return Reply::success("unchanged", std::move(current));
            // The checks run in this order, so someone signed out hears about the login first,
            // even if setup is missing too.
            if (isText(current, "phase", "signedOut")) co_return Reply::failure("login_required", std::move(current));
            if (isTrue(current, "updateRequired") || isTrue(current, "remoteUpdateRequired"))
                co_return Reply::failure("update_required", std::move(current));
            if (!isTrue(current, "setupComplete")) co_return Reply::failure("setup_required", std::move(current));
            request = {{"operation", "connect"}};
            break;
        case protocol::Operation::disconnect:
            request = {{"operation", "disconnect"}};
            break;
        default:
            co_return Reply::failure("unsupported_command", std::move(current));
    }

    HostOutcome outcome = co_await host_(std::move(request));
    // The host gave no new state, so the reply carries the one read before the request.
    if (outcome.error) co_return Reply::failure(*outcome.error, std::move(current));
    current = protocol::public_state(std::move(outcome.value));
    // An error inside the returned state is a failure too, with its code turned into the agent's
    // word.
    if (auto error = errorText(current)) co_return Reply::failure(agentCode(*error), std::move(current));

    switch (command.operation) {
        case protocol::Operation::sites:
        case protocol::Operation::apps:
            // Success here rests on the host's answer carrying no error. The new state is not
            // compared with the request.
            co_return Reply::success("applied", std::move(current));
        case protocol::Operation::routing: {
            bool wanted = *command.enabled;
            bool up = connected(current);
            // While connected, the applied value must match as well: wanting true with
            // countryRouting true but appliedCountryRouting false gives state_changed. Without a
            // connection a matching setting with nothing pending is enough, and the word is
            // "saved".
            if (booleanEquals(current, "countryRouting", wanted) && !isTrue(current, "routingPending") &&
                (!up || booleanEquals(current, "appliedCountryRouting", wanted)))
                co_return Reply::success(up ? "applied" : "saved", std::move(current));
            co_return Reply::failure("state_changed", std::move(current));
        }
        case protocol::Operation::protection:
            if (booleanEquals(current, "killSwitch", *command.enabled))
                co_return Reply::success("saved", std::move(current));
            co_return Reply::failure("not_verified", std::move(current));
        default:
            // Only connect and disconnect get here, and both take effect after the host has
            // answered.
            co_return co_await verify(command.operation == protocol::Operation::connect, std::move(current));
    }
}

// Judges the host's own answer first, so a change that is already complete returns without a
// pause.
asio::awaitable<Reply> Controller::verify(bool wanted, json current) {
    auto deadline = std::chrono::steady_clock::now() + timing_.verification;
    for (;;) {
        // Bound anew in each round, because current is replaced at the end of the loop.
        const json& network = networkOf(current);
        bool reached = false;
        if (wanted) {
            reached = connected(current);
        } else if (network.is_object()) {
            auto error = network.find("error");
            // A disconnect needs positive proof: a network that is available, plainly not
            // connected, free of errors and in a resting phase. A missing network keeps the loop
            // polling.
            reached = isTrue(network, "available") && booleanEquals(network, "connected", false) &&
                      (error == network.end() || error->is_null()) &&
                      (isText(network, "phase", "disconnected") || isText(network, "phase", "idle"));
        }
        bool desired = booleanEquals(current, "desiredConnected", wanted);
        if (reached && desired) co_return Reply::success("applied", std::move(current));
        // The host no longer wants what this command asked for, so waiting longer could not
        // succeed.
        if (!desired) co_return Reply::failure("state_changed", std::move(current));
        if (auto helperError = errorText(network)) co_return Reply::failure(*helperError, std::move(current));
        // Checked after the state has been judged, so the last poll still counts. The total can
        // therefore exceed the limit by one pause and one host call.
        if (std::chrono::steady_clock::now() >= deadline) co_return Reply::failure("not_verified", std::move(current));
        co_await pause(timing_.poll);
        auto again = co_await state();
        if (auto* failed = std::get_if<Reply>(&again)) co_return std::move(*failed);
        current = std::get<json>(std::move(again));
        // An error in a polled state ends the wait at once, with the same code mapping as in
        // run_change.
        if (auto error = errorText(current)) co_return Reply::failure(agentCode(*error), std::move(current));
    }
}

}  // namespace kestrow_agent::controller
