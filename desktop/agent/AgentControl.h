#pragma once
// The agent endpoint in the app: the long-lived task that binds the agent
// socket and serves it, and the host request function through which the
// controller reaches the host library.
//
// The endpoint task binds, serves until a fatal accept error, drops the
// listener and binds again after a pause of 1 s doubling to 30 s (reset by
// each successful bind). It stops for good on a bind error of the
// address-in-use kind ("agent_already_running", or the same kind from the
// system), on one of the permission-denied kind ("untrusted_local_endpoint",
// or the same kind from the system) unless its folder lies in the shared
// /tmp, where another user's folder may be removed and the task keeps
// trying, and when SHUTDOWN is found set; once SHUTDOWN is set it writes
// nothing. Its lines go to standard error only.
//
// In /tmp the endpoint is where it is only for want of the user's runtime
// folder, which logind makes when the user logs in, possibly after the app
// started; every velko started then looks there. So while its folder is
// the /tmp name it asks socket_folder again before each bind and, while
// serving, every `move_check`: once that names the runtime folder (checked
// as socket_folder checks it), the endpoint binds there, stops accepting in
// /tmp and removes its socket there; connections already accepted finish.
// A bind that fails in the runtime folder leaves it serving in /tmp, trying
// again at the next check.
//
// The host request function passes each request to the app's native
// request, refreshes the tray with every reply except to "status", and adds
// the helper's view ("network") to every reply.
//
// start also runs the start-up link step (install_bundled_cli: the
// command-line link and its PATH block while the user wants them) once, on a
// detached thread of its own; nothing waits for it or learns its result.
//
// The app hands in its native request and tray updater, so this layer needs
// nothing of the app shell. Thread safety: start and SHUTDOWN may be used
// from any thread; the task runs on strands of the given executor.
#include <atomic>
#include <chrono>
#include <functional>
#include <string_view>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "desktop/agent/Controller.h"
#include "desktop/agent/Transport.h"

namespace wrenfield::agent_control {

// Set by the shell right before it exits (then it calls
// kestrow_agent::transport::platform::cleanup); never cleared.
extern std::atomic<bool> SHUTDOWN;

struct Endpoint {
    // The app's native request: the host's reply or its error text.
    kestrow_agent::controller::HostRequest native_request;
    // The tray and the visible windows, refreshed with a host reply.
    std::function<void(const nlohmann::json& reply)> update_tray;
    // The helper status section; kestrow_agent::diagnostics::network when unset.
    std::function<asio::awaitable<nlohmann::json>()> network;

    kestrow_agent::transport::platform::BindOptions bind;
    kestrow_agent::transport::ServeOptions serve;
    kestrow_agent::controller::Timing timing;
    std::chrono::milliseconds first_retry{1000};
    std::chrono::milliseconds longest_retry{30000};
    // How often an endpoint serving in /tmp looks for the runtime folder.
    std::chrono::milliseconds move_check{2000};
    // One line without its line feed; standard error when unset.
    std::function<void(std::string_view line)> log;
    // The start-up link step; kestrow_agent::install::install_bundled_cli
    // when unset.
    std::function<void()> install_step;
};

// The controller's host: native request, tray, "network".
kestrow_agent::controller::HostRequest host_request_function(const Endpoint& endpoint);

// The endpoint task itself; returns when it stops for good.
asio::awaitable<void> endpoint_task(Endpoint endpoint);

// Spawns the endpoint task on `executor`, starts the start-up link step on a
// detached thread, and returns at once.
void start(asio::any_io_executor executor, Endpoint endpoint);

}  // namespace wrenfield::agent_control
