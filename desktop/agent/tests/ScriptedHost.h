/*
 * Plays the app's host for agent tests by handing out closures that share one pair of JSON
 * documents, the host state and the helper view. A request given to the native() closure is
 * recorded, held for its scripted delay and then answered by answer(), which may change both
 * documents; the network() closure serves the second one. One mutex guards the script, the
 * documents and the records, and it is not held while a delay runs. Tests set the script through
 * the setters and read copies of the records.
 */
#pragma once
// A scripted host for the agent controller and endpoint: a host state that
// changes operations apply as the host would, a helper view ("network") that
// follows it, per-operation delays and errors, loading and busy phases, and
// a record of every request and tray refresh. Thread-safe.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <nlohmann/json.hpp>

#include "desktop/agent/AgentControl.h"
#include "desktop/agent/Controller.h"

namespace kestrow_agent::testing {

// The closures below each hold a shared pointer to the host, so it outlives the test's own pointer
// for as long as an endpoint keeps one of them.
class ScriptedHost : public std::enable_shared_from_this<ScriptedHost> {
public:
    using json = nlohmann::json;

    // Plain new, because make_shared cannot reach the private constructor. A host owned by a
    // shared pointer is a must: shared_from_this() throws without one.
    static std::shared_ptr<ScriptedHost> create() { return std::shared_ptr<ScriptedHost>(new ScriptedHost()); }

    // Signed in, set up, disconnected.
    static json readyState() {
        return json{{"phase", "disconnected"}, {"appVersion", "1.0.0"},         {"busy", false},
                    {"error", nullptr},        {"setupComplete", true},         {"helperInstalled", true},
                    {"updateRequired", false}, {"remoteUpdateRequired", false}, {"desiredConnected", false},
                    {"killSwitch", false},     {"countryRouting", true},        {"appliedCountryRouting", true},
                    {"routingPending", false}, {"deviceID", "DEVICE-1"},        {"revision", 1}};
    }

    // Under the host's lock.
    template <class F>
    void edit(F&& change) {
        // The callback must not call another method of this host: the mutex is not recursive. Its
        // two references are guarded only until it returns.
        std::lock_guard guard(lock_);
        change(state_, network_);
    }
    json state() {
        std::lock_guard guard(lock_);
        return state_;
    }
    void delay(const std::string& operation, std::chrono::milliseconds duration) {
        std::lock_guard guard(lock_);
        // Stays for later requests of this operation until it is set again; zero turns the wait
        // off.
        delays_[operation] = duration;
    }
    void fail(const std::string& operation, const std::string& error) {
        std::lock_guard guard(lock_);
        // Stays set for the life of the host. An operation with an error changes neither document
        // and uses up no transient phase, since answer() looks here first.
        errors_[operation] = error;
    }
    // The next `count` status answers show this phase (then the state's own).
    void phaseFor(std::size_t count, const std::string& phase) {
        std::lock_guard guard(lock_);
        // With phaseFor(2, "loading") two status replies say "loading" and the third shows the
        // real phase. state() shows the real phase throughout, since only the replies are altered.
        transientPhase_ = phase;
        transientCount_ = count;
    }
    // Whether connect brings the helper's view up.
    void helperFollows(bool follows) {
        std::lock_guard guard(lock_);
        // With false, connect still turns the host state to "connected" while the helper view
        // stays as it was; disconnect resets the view in both cases.
        helperFollows_ = follows;
    }
    std::vector<json> requests() {
        std::lock_guard guard(lock_);
        return requests_;
    }
    std::size_t count(const std::string& operation) {
        std::lock_guard guard(lock_);
        std::size_t n = 0;
        // The comparison adds 0 or 1. A request with no operation counts under the empty name.
        for (const auto& r : requests_) n += r.value("operation", "") == operation;
        return n;
    }
    std::vector<json> trays() {
        std::lock_guard guard(lock_);
        return trays_;
    }

    // The app's native request.
    controller::HostRequest native() {
        auto self = shared_from_this();
        // The coroutine reads self through this closure, so the function object must outlive each
        // call it started. The request is a by-value parameter and lives in the coroutine's own
        // frame.
        return [self](json request) -> asio::awaitable<controller::HostOutcome> {
            std::string operation = request.value("operation", "");
            std::chrono::milliseconds wait{0};
            {
                // The scope ends before the wait: a mutex held across a suspension would block the
                // other closures and could be released on the wrong thread.
                std::lock_guard guard(self->lock_);
                self->requests_.push_back(request);
                if (auto d = self->delays_.find(operation); d != self->delays_.end()) wait = d->second;
            }
            if (wait.count() > 0) {
                // With as_tuple a cancelled wait gives an error value, ignored here, instead of an
                // exception, so the request is still answered.
                asio::steady_timer timer(co_await asio::this_coro::executor, wait);
                co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            }
            // The delay was read on arrival, but errors and state are read now, so an edit made
            // during the wait shows in this reply.
            co_return self->answer(operation, request);
        };
    }
    // The helper status section.
    std::function<asio::awaitable<json>()> network() {
        auto self = shared_from_this();
        return [self]() -> asio::awaitable<json> {
            std::lock_guard guard(self->lock_);
            co_return self->network_;
        };
    }
    std::function<void(const json&)> tray() {
        auto self = shared_from_this();
        return [self](const json& reply) {
            std::lock_guard guard(self->lock_);
            self->trays_.push_back(reply);
        };
    }
    // The endpoint around this host, as the app would start it.
    wrenfield::agent_control::Endpoint endpoint() {
        wrenfield::agent_control::Endpoint endpoint;
        endpoint.native_request = native();
        endpoint.update_tray = tray();
        endpoint.network = network();
        return endpoint;
    }
    controller::HostRequest hostFunction() { return wrenfield::agent_control::host_request_function(endpoint()); }

private:
    ScriptedHost() {
        state_ = readyState();
        network_ = json{{"available", true},
                        {"connected", false},
                        {"deviceID", nullptr},
                        {"error", nullptr},
                        {"phase", "disconnected"}};
    }

    controller::HostOutcome answer(const std::string& operation, const json& request) {
        std::lock_guard guard(lock_);
        if (auto e = errors_.find(operation); e != errors_.end()) return {nullptr, e->second};
        if (operation == "connect") {
            state_["desiredConnected"] = true;
            state_["phase"] = "connected";
            if (helperFollows_) {
                network_["connected"] = true;
                network_["deviceID"] = state_["deviceID"];
                network_["phase"] = "connected";
            }
        } else if (operation == "disconnect") {
            state_["desiredConnected"] = false;
            state_["phase"] = "disconnected";
            network_["connected"] = false;
            network_["deviceID"] = nullptr;
            network_["phase"] = "disconnected";
        } else if (operation == "countryRouting") {
            // The request must carry this key: it is const here, and reading a missing key of a
            // const JSON object is undefined.
            state_["countryRouting"] = request["countryRouting"];
            state_["appliedCountryRouting"] = request["countryRouting"];
        } else if (operation == "settings") {
            state_["killSwitch"] = request["killSwitch"];
        }
        // A copy, so that the transient phase below reaches the reply and not the state.
        json reply = state_;
        if (operation == "status" && transientCount_ > 0) {
            --transientCount_;
            reply["phase"] = transientPhase_;
        }
        return {reply, std::nullopt};
    }

    std::mutex lock_;
    json state_;
    json network_;
    std::map<std::string, std::chrono::milliseconds> delays_;
    std::map<std::string, std::string> errors_;
    std::string transientPhase_;
    std::size_t transientCount_ = 0;
    bool helperFollows_ = true;
    std::vector<json> requests_;
    std::vector<json> trays_;
};

}  // namespace kestrow_agent::testing
