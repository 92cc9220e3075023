/*
 * Turns a tray menu id into either a direct window callback or a host request. For a request,
 * on_menu_event chooses the operation and spawns action_task, which awaits the reply, refreshes
 * the tray and brings the app forward on an error.
 */
#include "desktop/app/MenuActions.h"

namespace wrenfield::tray::menu {

void on_menu_event(const Environment& environment, std::string_view id) {
    if (id == "toggle" || id == "update") {
        // A missing state callback reads as false, so toggle then means connect and update means
        // checkUpdates.
        const bool flag = id == "toggle" ? environment.active && environment.active()
                                         : environment.update_available && environment.update_available();
        std::string operation = id == "toggle" ? (flag ? "disconnect" : "connect") : (flag ? "update" : "checkUpdates");
        if (environment.spawn) environment.spawn(action_task(environment, std::move(operation)));
    } else if (id == "open") {
        if (environment.present_or_defer) environment.present_or_defer();
    } else if (id == "settings") {
        if (environment.open_settings) environment.open_settings();
    } else if (id == "quit") {
        if (environment.quit) environment.quit();
    }
}

// Both parameters are taken by value because the coroutine can outlive the menu event that started
// it.
asio::awaitable<void> action_task(Environment environment, std::string operation) {
    nlohmann::json request = {{"operation", operation}};
    native::Outcome outcome = co_await environment.request(std::move(request));
    if (!outcome.ok()) {
        if (environment.present_or_defer) environment.present_or_defer();
        co_return;
    }
    // A reply that carries an error still refreshes the tray, before the app is brought forward.
    if (environment.update_tray) environment.update_tray(outcome.value);
    const nlohmann::json& reply = outcome.value;
    if (reply.is_object() && reply.contains("error") && !reply["error"].is_null() && environment.present_or_defer)
        environment.present_or_defer();
}

}  // namespace wrenfield::tray::menu
