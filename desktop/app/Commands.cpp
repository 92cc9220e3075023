#include "desktop/app/Commands.h"

#include <gtk/gtk.h>

#include <memory>

#include "desktop/app/Gate.h"
#include "desktop/app/MainThread.h"
#include "desktop/app/Shell.h"
#include "desktop/app/TaskRuntime.h"

namespace wrenfield::commands {
namespace {

using nlohmann::json;

// A reference on the sending view for as long as a task needs it; released
// on the main thread.
struct ViewRef {
    WebKitWebView* view;
    explicit ViewRef(WebKitWebView* v) : view(v) { g_object_ref(view); }
    ~ViewRef() {
        auto* v = view;
        if (!MainThread::is_main() && MainThread::post([v] { g_object_unref(v); })) return;
        g_object_unref(v);
    }
};

std::optional<std::string> argument_error(const Call& call,
                                          std::initializer_list<std::pair<const char*, json::value_t>> needed) {
    if (!call.args.is_object()) return std::string("invalid arguments: expected an object");
    for (const auto& [name, type] : needed) {
        auto it = call.args.find(name);
        if (it == call.args.end()) return std::string("invalid arguments: ") + name;
        if (type == json::value_t::discarded) continue;  // any JSON value
        const bool number_wanted = type == json::value_t::number_float;
        if (number_wanted ? !it->is_number() : it->type() != type) return std::string("invalid arguments: ") + name;
    }
    return std::nullopt;
}

// Task bodies are plain coroutine functions taking their inputs by value,
// never capturing lambdas, so their state lives in the coroutine frame.
asio::awaitable<void> host_request_task(std::string label, std::shared_ptr<ViewRef> view, json action, Answer answer) {
    // Each co_await stands alone in its statement: GCC 12 miscompiles one
    // inside a condition or an argument list.
    const bool allowed = co_await gate::local(label, view->view);
    if (!allowed) {
        answer(native::Outcome::failure("forbidden"));
        co_return;
    }
    native::Outcome outcome = co_await native::request(std::move(action));
    answer(std::move(outcome));
}

void host_request(const Call& call, Answer answer) {
    TaskRuntime::shared().spawn(
        host_request_task(call.label, std::make_shared<ViewRef>(call.view), call.args["action"], std::move(answer)));
}

}  // namespace

bool handle(const Call& call, Answer answer) {
    if (call.name == "host_request") {
        if (auto error = argument_error(call, {{"action", json::value_t::discarded}})) {
            answer(native::Outcome::failure(*error));
            return true;
        }
        host_request(call, std::move(answer));
        return true;
    }
    return false;
}

bool handle_window_call(const Call& call, Answer answer) {
    if (call.name != "window.isFocused" && call.name != "window.setTitle" && call.name != "window.startDragging")
        return false;
    if (!gate::local_on_main(call.label, call.view)) {
        answer(native::Outcome::failure("forbidden"));
        return true;
    }
    WebWindow* window = Shell::shared().window(call.label);
    if (window == nullptr || window->view != call.view) {
        answer(native::Outcome::failure("forbidden"));
        return true;
    }
    if (call.name == "window.isFocused") {
        answer(native::Outcome::success(static_cast<bool>(gtk_window_is_active(window->window))));
    } else if (call.name == "window.setTitle") {
        if (auto error = argument_error(call, {{"title", json::value_t::string}})) {
            answer(native::Outcome::failure(*error));
            return true;
        }
        gtk_window_set_title(window->window, call.args["title"].get<std::string>().c_str());
        answer(native::Outcome::success(nullptr));
    } else {
        // Drag from where the pointer is, with the primary button.
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window->window));
        GdkSeat* seat = gdk_display_get_default_seat(display);
        GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
        gint x = 0;
        gint y = 0;
        if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(window->window, 1, x, y, GDK_CURRENT_TIME);
        answer(native::Outcome::success(nullptr));
    }
    return true;
}

}  // namespace wrenfield::commands
