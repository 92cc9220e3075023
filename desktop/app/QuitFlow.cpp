#include "desktop/app/QuitFlow.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

#include "desktop/app/Commands.h"
#include "desktop/app/Journal.h"
#include "desktop/app/MainThread.h"
#include "desktop/app/NativeBridge.h"
#include "desktop/app/Shell.h"
#include "desktop/app/TaskRuntime.h"
#include "platform/QuitEvents.h"

namespace wrenfield::quit {
namespace {

void exit_now() {
    if (!MainThread::post([] { Shell::shared().request_exit(0); })) {
        // The loop is already gone: nothing will deliver the exit, so the
        // shell's own end runs here before the process ends.
        Shell::finish_run();
        std::_Exit(0);
    }
}

asio::awaitable<void> flow() {
    const auto started = std::chrono::steady_clock::now();
    nlohmann::json request = {{"operation", "quit"}};
    native::Outcome outcome = co_await native::request(std::move(request), host_limit);
    if (outcome.ok()) {
        // The final state shows in the menu-bar item and the windows.
        if (auto hook = commands::update_tray_hook()) hook(outcome.value);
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

void watch_session_end(GtkApplication* application) {
    // The host has already quit when it asks for the end.
    platform::QuitEvents::setTerminateHandler([] { exit_without_host_quit(); });
    g_object_set(application, "register-session", TRUE, nullptr);
    g_signal_connect(application, "query-end", G_CALLBACK(+[](GtkApplication* app, gpointer) {
                         // One hold at a time: a later request replaces a refused one's.
                         static guint held = 0;
                         if (held != 0) gtk_application_uninhibit(app, held);
                         held = gtk_application_inhibit(app, nullptr, GTK_APPLICATION_INHIBIT_LOGOUT,
                                                        "Disconnecting the VPN");
                         const bool taken = platform::QuitEvents::deliver([app](platform::QuitEvents::Answer answer) {
                             if (answer == platform::QuitEvents::Answer::refused) return;
                             if (held != 0) gtk_application_uninhibit(app, held);
                             held = 0;
                         });
                         if (!taken && held != 0) {
                             gtk_application_uninhibit(app, held);
                             held = 0;
                         }
                     }),
                     nullptr);
}

}  // namespace wrenfield::quit
