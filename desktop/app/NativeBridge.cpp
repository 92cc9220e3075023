/*
 * Turns the host's callback-style C entries into awaitable calls with a time limit. bridge
 * serialises the request, passes the entry a heap context and waits on a channel that receive
 * fills, or that release_unanswered closes. request adds journaling and the network conflict
 * findings on top, while app_picker only unwraps the reply's error. Each call works from its own
 * copy of the shared hooks.
 */
#include "desktop/app/NativeBridge.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <memory>
#include <mutex>
#include <variant>

#include "desktop/app/TaskRuntime.h"

namespace wrenfield::native {
namespace {

using Channel = asio::experimental::concurrent_channel<void(asio::error_code, Outcome)>;

// The heap context of one call. The host owns it from the entry call until
// it answers; whoever ends it (an answer or a release) closes the channel.
struct ReplyContext {
    // Shared with the waiting coroutine, so an answer that arrives after a timeout still finds a
    // live channel.
    std::shared_ptr<Channel> channel;
    bool answered = false;
    // Closing discards a buffered value, so only an unanswered context closes.
    ~ReplyContext() {
        if (!answered) channel->close();
    }
};

std::mutex hooks_lock;
Hooks& hooks() {
    static auto* h = new Hooks();
    return *h;
}
// Returning a copy means no lock is held across a co_await, and one call sees the same hooks
// throughout.
Hooks current_hooks() {
    std::lock_guard guard(hooks_lock);
    return hooks();
}

bool is_analytics(std::string_view operation) {
    return operation == "analyticsView" || operation == "analyticsInteraction";
}

// The types are checked first because get_ref throws on a mismatch. {"phase": "disconnected",
// "error": "dnsUnavailable"} matches; the same error in another phase does not.
bool matches_conflict_rule(const nlohmann::json& reply) {
    if (!reply.is_object()) return false;
    auto phase = reply.find("phase");
    auto error = reply.find("error");
    if (phase == reply.end() || error == reply.end() || !phase->is_string() || !error->is_string()) return false;
    if (phase->get_ref<const std::string&>() != "disconnected") return false;
    const auto& code = error->get_ref<const std::string&>();
    return code == "routingFailed" || code == "dnsUnavailable" || code == "conflictingNetwork";
}

}  // namespace

void receive(const char* text, void* context) {
    // Takes ownership back and frees the context on return, so a context may be answered or
    // released once, never both.
    std::unique_ptr<ReplyContext> owned(static_cast<ReplyContext*>(context));
    if (!owned) return;
    // This stays the outcome when the text is null or is not valid JSON.
    Outcome outcome = Outcome::failure("invalid_response");
    if (text != nullptr) {
        // Parsed here, once, while the text is lent.
        auto parsed = nlohmann::json::parse(text, text + std::strlen(text), nullptr, false);
        if (!parsed.is_discarded()) outcome = Outcome::success(std::move(parsed));
    }
    // A waiter that gave up is gone; the value is then simply dropped.
    owned->answered = true;
    owned->channel->try_send(asio::error_code{}, std::move(outcome));
}

// Deleting an unanswered context closes its channel, which wakes the waiter at once with
// serviceUnavailable instead of leaving it to time out.
void release_unanswered(void* context) { delete static_cast<ReplyContext*>(context); }

std::string operation_name(const nlohmann::json& request) {
    if (request.is_object()) {
        auto it = request.find("operation");
        if (it != request.end() && it->is_string()) return it->get<std::string>();
    }
    return "unknown";
}

asio::awaitable<Outcome> bridge(HostEntry entry, const nlohmann::json& request,
                                std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    std::string bytes;
    // dump throws on strings that are not valid UTF-8; the caller gets a failure instead of an
    // exception.
    try {
        bytes = request.dump();
    } catch (const nlohmann::json::exception&) {
        co_return Outcome::failure("invalid_request");
    }
    if (bytes.size() > request_limit || entry == nullptr) co_return Outcome::failure("invalid_request");

    auto executor = co_await asio::this_coro::executor;
    // The one-slot buffer keeps an answer that arrives before the wait below begins, even one
    // given inside the entry call itself.
    auto channel = std::make_shared<Channel>(executor, 1);
    // A raw pointer because ownership passes to the host with the entry call; nothing below may
    // delete it.
    auto* context = new ReplyContext{channel};
    entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<std::intptr_t>(bytes.size()), &receive,
          context);

    asio::steady_timer timer(executor, limit);
    // The first to finish cancels the other. as_tuple makes a closed channel count as a finished
    // wait; as an exception, it would leave the operator waiting for the timer.
    auto result = co_await (channel->async_receive(asio::experimental::as_tuple(asio::use_awaitable)) ||
                            timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    // The context is left alone here, since the host still holds it and a late answer will free
    // it.
    if (result.index() == 1) co_return Outcome::failure("operationTimedOut");
    auto [error, outcome] = std::get<0>(std::move(result));
    if (error) co_return Outcome::failure("serviceUnavailable");
    co_return outcome;
}

asio::awaitable<Outcome> request(nlohmann::json request) {
    const auto limit = current_hooks().limit;
    // The qualified name is needed because the parameter hides the function.
    Outcome outcome = co_await native::request(std::move(request), limit);
    co_return outcome;
}

asio::awaitable<Outcome> request(nlohmann::json request, std::chrono::steady_clock::duration limit) {
    Hooks h = current_hooks();
    // A caller can shorten the configured limit but not extend it: with 30 seconds configured,
    // asking for 5 gives 5 and asking for 60 gives 30.
    h.limit = std::min(h.limit, limit);
    const std::string operation = operation_name(request);
    const auto started = std::chrono::steady_clock::now();
    Outcome outcome = co_await bridge(h.request_entry ? h.request_entry : &morvik_request, request, h.limit);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);

    const bool analytics = is_analytics(operation);
    bool failed = !outcome.ok();
    // A non-null error inside a well-formed reply also counts as a failure, except for status and
    // analytics, where only a failed bridge call does.
    if (!failed && operation != "status" && !analytics && outcome.value.is_object()) {
        auto error = outcome.value.find("error");
        failed = error != outcome.value.end() && !error->is_null();
    }
    // Analytics calls are journaled only when they fail.
    if (h.ipc && (!analytics || failed)) h.ipc(operation, std::max(elapsed, std::chrono::milliseconds(0)), failed);

    // These replies go back as they came, with no conflict handling.
    if (!outcome.ok() || analytics || operation == "diagnostics" || operation == "reportDiagnostics") co_return outcome;

    if (matches_conflict_rule(outcome.value)) {
        // The scan runs only while a window is visible; otherwise the matching reply is returned
        // unchanged.
        if (h.windows_visible && h.windows_visible()) {
            nlohmann::json findings = nlohmann::json::array();
            if (h.conflict_scan) {
                auto scanned = co_await TaskRuntime::shared().run_blocking<nlohmann::json>(h.conflict_scan);
                // With no scan hook, an empty result or a value that is not an array, findings
                // stays an empty array, so the field is still present.
                if (scanned && scanned->is_array()) findings = std::move(*scanned);
            }
            outcome.value["networkConflicts"] = std::move(findings);
        }
    } else if (outcome.value.is_object()) {
        // A reply that does not match the rule loses any networkConflicts field the host put in
        // it.
        outcome.value.erase("networkConflicts");
    }
    co_return outcome;
}

asio::awaitable<Outcome> app_picker(const nlohmann::json& request) {
    const Hooks h = current_hooks();
    Outcome outcome =
        co_await bridge(h.app_picker_entry ? h.app_picker_entry : &morvik_app_picker_request, request, h.limit);
    if (outcome.ok() && outcome.value.is_object()) {
        auto error = outcome.value.find("error");
        // A string error becomes the failure code itself; an error of another type stays inside a
        // successful outcome.
        if (error != outcome.value.end() && error->is_string()) co_return Outcome::failure(error->get<std::string>());
    }
    co_return outcome;
}

// Calls already under way keep the copy they took; later ones see the replacement.
void set_hooks(Hooks replacement) {
    std::lock_guard guard(hooks_lock);
    hooks() = std::move(replacement);
}

}  // namespace wrenfield::native
