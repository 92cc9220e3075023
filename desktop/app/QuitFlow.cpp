#include "desktop/app/QuitFlow.h"

#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

#include "desktop/app/Journal.h"
#include "desktop/app/MainThread.h"
#include "desktop/app/NativeBridge.h"
#include "desktop/app/Shell.h"
#include "desktop/app/TaskRuntime.h"

namespace wrenfield::quit {
namespace {

void exit_now() {
    if (!MainThread::post([] { Shell::shared().request_exit(0); })) {
        // The loop is already gone: nothing will deliver the exit.
        std::_Exit(0);
    }
}

asio::awaitable<void> flow() {
    const auto started = std::chrono::steady_clock::now();
    nlohmann::json request = {{"operation", "quit"}};
    native::Outcome outcome = co_await native::request(std::move(request), host_limit);
    if (outcome.ok()) {
        if (outcome.value.is_object() && outcome.value.contains("error") && outcome.value["error"].is_string()) {
            std::cerr << "quit returned error (" << outcome.value["error"].get<std::string>() << "); exiting anyway\n";
        }
    } else if (*outcome.error == "operationTimedOut" && std::chrono::steady_clock::now() - started >= host_limit) {
        // The bridge journaled the abandoned call as failed.
        journal::emit("operationFinished", "timeout");
        std::cerr << "quit timed out after 5s; exiting anyway\n";
    } else {
        std::cerr << "quit request failed (" << *outcome.error << "); exiting anyway\n";
    }
    state().store(QuitState::finished);
    exit_now();
}

}  // namespace

std::atomic<QuitState>& state() {
    static std::atomic<QuitState> s{QuitState::idle};
    return s;
}

bool on_exit_request() {
    if (state().load() == QuitState::finished) return true;
    auto expected = QuitState::idle;
    if (state().compare_exchange_strong(expected, QuitState::quitting)) TaskRuntime::shared().spawn(flow());
    return false;
}

void exit_without_host_quit() {
    state().store(QuitState::finished);
    exit_now();
}

}  // namespace wrenfield::quit
