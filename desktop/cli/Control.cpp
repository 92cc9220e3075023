/*
 * Turns a command and the parsed arguments into one exchange with the app over its socket.
 * control() fills in the request and rejects bad values before it connects. Without a connection
 * it branches on the cause and the operation: helperStatus() answers for status, while
 * bundledApp(), a detached launch and a loop of pause() and connect lead back to the same
 * exchange. The failures it detects come back as a Reply, so callers look at the value.
 */
#include "desktop/cli/Control.h"

#include <cctype>
#include <filesystem>

#include <asio/experimental/as_tuple.hpp>

#include "desktop/agent/AgentClient.h"
#include "desktop/agent/HelperStatus.h"
#include "platform/DetachedLaunch.h"
#include "platform/UUID.h"

namespace kestrow {

namespace {

using kestrow_agent::protocol::Command;
using kestrow_agent::protocol::Operation;
using kestrow_agent::protocol::Reply;
using nlohmann::json;

// 40 pauses of 250 ms make about 10 seconds, plus the time the connects take; the request's own
// wait_seconds has no part in this limit.
constexpr int launchAttempts = 40;
constexpr std::chrono::milliseconds launchPause{250};

Reply connectionFailure(const std::string& code, const std::string& id) {
    return Reply::with_id(Reply::failure(code, nullptr), id);
}

// The bundle's app executable for the tool inside it:
// <bundle>.app/Contents/MacOS/velko -> <bundle>.app/Contents/MacOS/Wrenfield.
std::optional<std::filesystem::path> bundledApp() {
    std::filesystem::path tool = ::platform::currentExecutable();
    if (tool.empty()) return std::nullopt;
    // Each parent_path() drops one level: velko, then MacOS, then Contents, which leaves the .app
    // folder. An executable outside such a folder fails the extension test, so nothing is
    // launched.
    std::filesystem::path bundle = tool.parent_path().parent_path().parent_path();
    if (bundle.extension() != ".app") return std::nullopt;
    std::filesystem::path app = bundle / "Contents" / "MacOS" / "Wrenfield";
    std::error_code error;
    if (!std::filesystem::is_regular_file(app, error)) return std::nullopt;
    return app;
}

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    // With as_tuple a cancelled wait comes back as an error value instead of an exception; it is
    // dropped, and the caller simply goes on.
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

asio::awaitable<Reply> helperStatus() {
    json network = co_await kestrow_agent::diagnostics::network();
    json state = json::object();
    state["appRunning"] = false;
    state["desiredConnected"] = nullptr;
    state["network"] = network;
    state["phase"] = network.is_object() && network.contains("phase") ? network["phase"] : json(nullptr);
    // The is_object() test must come first, because value() throws on JSON that is not an object.
    if (network.is_object() && network.value("available", false) == true) {
        co_return Reply::success("observed_helper_only", std::move(state));
    }
    co_return Reply::failure("app_not_running", std::move(state));
}

}  // namespace

std::string fresh_request_id() {
    std::string id = ::platform::UUID::random().toString();
    // The cast matters: std::tolower is undefined for negative values other than EOF, and char may
    // be signed.
    for (auto& c : id) c = char(std::tolower(static_cast<unsigned char>(c)));
    return id;
}

asio::awaitable<Reply> control(Command command, const Args& args) {
    kestrow_agent::protocol::Request request;
    request.id = args.request_id ? *args.request_id : fresh_request_id();
    request.wait_seconds = args.wait;
    request.command = std::move(command);
    // A wait of 0 or 121 is refused here, before any socket is opened or app started.
    if (!kestrow_agent::protocol::is_uuid(request.id) || request.wait_seconds < 1 || request.wait_seconds > 120)
        co_return Reply::failure("invalid_arguments", nullptr);
    if (request.command.kind() == kestrow_agent::protocol::CommandKind::retired)
        co_return Reply::failure("unsupported_command", nullptr);
    // Reads the optional id without a test, so whoever builds an operation command must have set
    // it.
    if (request.command.operation == Operation::operation && !kestrow_agent::protocol::is_uuid(*request.command.id))
        co_return Reply::failure("invalid_arguments", nullptr);

    auto connection = co_await kestrow_agent::transport::platform::connect();
    if (!connection.socket) {
        // Must stay ahead of the launch below, so that a refused connection never starts the app.
        if (connection.error == std::errc::permission_denied)
            co_return connectionFailure("permission_denied", request.id);
        Operation operation = request.command.operation;
        if (operation == Operation::status) co_return co_await helperStatus();
        if (operation != Operation::connect && operation != Operation::disconnect && operation != Operation::protection)
            co_return connectionFailure("app_not_running", request.id);
        auto app = bundledApp();
        if (!app || !::platform::launchDetached(*app, {"--background"}))
            co_return connectionFailure("app_not_running", request.id);
        for (int attempt = 0; attempt < launchAttempts && !connection.socket; ++attempt) {
            co_await pause(launchPause);
            connection = co_await kestrow_agent::transport::platform::connect();
        }
        if (!connection.socket) co_return connectionFailure("app_not_running", request.id);
    }
    // Copied now because the request is moved into the exchange, and a failure reply still needs
    // its id.
    std::string id = request.id;
    auto result =
        co_await kestrow_agent::transport::exchange_connected(std::move(*connection.socket), std::move(request));
    if (auto* code = std::get_if<std::string>(&result)) co_return connectionFailure(*code, id);
    co_return std::get<kestrow_agent::protocol::Reply>(std::move(result));
}

}  // namespace kestrow
