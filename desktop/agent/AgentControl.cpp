#include "desktop/agent/AgentControl.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <variant>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "Brisko/Brand.h"
#include "desktop/agent/CommandLineLink.h"
#include "desktop/agent/HelperStatus.h"

namespace wrenfield::agent_control {

std::atomic<bool> SHUTDOWN{false};

namespace {

using kestrow_agent::controller::HostOutcome;
using nlohmann::json;

std::string withError(std::string_view text, const std::error_code& error) {
    std::string line(text);
    auto at = line.find("{error}");
    if (at != std::string::npos) line.replace(at, 7, error.message());
    return line;
}

// Stops for good: another live endpoint, an untrusted folder or socket, or
// a system error of the same kinds. In /tmp a folder or file of another user
// is no answer for good: it may be removed, and the endpoint binds then.
bool final_error(const std::error_code& error, bool shared) {
    if (error == std::errc::address_in_use) return true;
    return !shared && (error == std::errc::permission_denied || error == std::errc::operation_not_permitted);
}

namespace place = kestrow_agent::transport::platform;

// Where an endpoint in `folder` belongs now, when that is elsewhere. Only
// the shared /tmp name is left: logind makes the user's runtime folder when
// the user logs in, after an app that started without one, and every velko
// started after that looks there.
std::optional<std::filesystem::path> moved_folder(const std::filesystem::path& folder) {
    if (!place::shared_folder(folder)) return std::nullopt;
    std::filesystem::path now = place::socket_folder();
    if (place::shared_folder(now)) return std::nullopt;
    return now;
}

// Beside the endpoint serving in `folder`: the listener bound in the folder
// it moves to, once there is one. A bind that fails there leaves it where it
// is, to try again at the next check.
asio::awaitable<place::Listener> move_when_due(std::filesystem::path folder, std::chrono::milliseconds interval) {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        asio::steady_timer pause(executor, interval);
        co_await pause.async_wait(asio::use_awaitable);
        if (auto moved = moved_folder(folder)) {
            auto bound = place::bind(executor, {.folder = *moved});
            if (bound.listener) co_return std::move(*bound.listener);
        }
    }
}

}  // namespace

kestrow_agent::controller::HostRequest host_request_function(const Endpoint& endpoint) {
    auto native = endpoint.native_request;
    auto tray = endpoint.update_tray;
    auto network = endpoint.network;
    return [native, tray, network](json request) -> asio::awaitable<HostOutcome> {
        bool status = request.is_object() && request.contains("operation") && request["operation"] == "status";
        HostOutcome outcome = co_await native(std::move(request));
        if (outcome.error) co_return outcome;
        if (!status && tray) tray(outcome.value);
        json section;
        if (network) {
            section = co_await network();
        } else {
            section = co_await kestrow_agent::diagnostics::network();
        }
        if (outcome.value.is_null()) outcome.value = json::object();
        // A reply of another type has no place for the section; it goes on
        // as it is, and the controller's checks find nothing in it.
        if (outcome.value.is_object()) outcome.value["network"] = std::move(section);
        co_return outcome;
    };
}

asio::awaitable<void> endpoint_task(Endpoint endpoint) {
    auto executor = co_await asio::this_coro::executor;
    auto log = [&](const std::string& line) {
        if (endpoint.log) {
            endpoint.log(line);
            return;
        }
        std::cerr << line << '\n' << std::flush;
    };
    auto controller =
        kestrow_agent::controller::Controller::create(executor, host_request_function(endpoint), endpoint.timing);
    auto retry = endpoint.first_retry;
    place::BindOptions where = endpoint.bind;
    // One the move bound: served next, without a pause.
    std::optional<place::Listener> moved;
    while (!SHUTDOWN.load()) {
        if (auto folder = moved ? std::nullopt : moved_folder(where.folder)) where = {.folder = *folder};
        place::BindResult bound = moved ? place::BindResult{std::move(moved), {}} : place::bind(executor, where);
        moved.reset();
        if (!bound.listener) {
            if (SHUTDOWN.load()) co_return;
            log(withError(Brisko::Brand::textKestrowAgentEndpointUnavailableError, bound.error));
            const bool shared = where.shared.value_or(place::shared_folder(where.folder));
            if (final_error(bound.error, shared)) co_return;
        } else {
            retry = endpoint.first_retry;
            std::error_code ended;
            {
                auto listener = std::move(*bound.listener);
                bound.listener.reset();
                if (place::shared_folder(where.folder)) {
                    using namespace asio::experimental::awaitable_operators;
                    auto outcome = co_await (kestrow_agent::transport::serve(listener, controller, endpoint.serve) ||
                                             move_when_due(where.folder, endpoint.move_check));
                    if (outcome.index() == 1) {
                        // Serving stopped; leaving this scope removes the
                        // socket in /tmp. Connections already taken finish.
                        moved.emplace(std::move(std::get<1>(outcome)));
                        where = {.folder = moved->record().path.parent_path()};
                        continue;
                    }
                    ended = std::get<0>(outcome);
                } else {
                    ended = co_await kestrow_agent::transport::serve(listener, controller, endpoint.serve);
                }
            }
            if (SHUTDOWN.load()) co_return;
            log(withError(Brisko::Brand::textKestrowAgentEndpointStoppedError, ended));
        }
        asio::steady_timer pause(executor, retry);
        co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        retry = std::min(retry * 2, endpoint.longest_retry);
    }
}

void start(asio::any_io_executor executor, Endpoint endpoint) {
    std::function<void()> install = endpoint.install_step;
    if (!install) install = [] { kestrow_agent::install::install_bundled_cli(); };
    auto strand = asio::make_strand(executor);
    asio::co_spawn(strand, endpoint_task(std::move(endpoint)), asio::detached);
    // Profile and link work may block on a slow home folder: it never holds
    // a worker, and its outcome is shown nowhere (the settings page reports
    // the state when asked).
    try {
        std::thread(std::move(install)).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the link is checked again at the next start.
    }
}

}  // namespace wrenfield::agent_control
