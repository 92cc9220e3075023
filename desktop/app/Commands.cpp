/*
 * Carries out the commands that the app's pages send and gives each one an outcome through its
 * Answer. handle() first offers a call to inline_command(), which finishes short commands on the
 * main thread; the longer ones have their arguments checked and are then spawned as coroutines on
 * TaskRuntime. Each of those coroutines holds a reference on the sending view and passes the gate
 * before it does any work. File-system work goes to the blocking pool and the window fit returns
 * to the main thread. Window calls take their own entry, handle_window_call(). Both entries return
 * false for a name they do not know, without answering.
 */
#include "desktop/app/Commands.h"

#include <gtk/gtk.h>

#include <cmath>
#include <filesystem>
#include <memory>

#include "desktop/agent/CommandLineLink.h"
#include "desktop/agent/IntegrationStatus.h"
#include "desktop/agent/SkillInstaller.h"
#include "desktop/app/DiagnosticsExport.h"
#include "desktop/app/Gate.h"
#include "desktop/app/Journal.h"
#include "desktop/app/MainThread.h"
#include "desktop/app/QuitFlow.h"
#include "desktop/app/Shell.h"
#include "desktop/app/Support.h"
#include "desktop/app/TaskRuntime.h"
#include "desktop/app/Tray.h"
#include "desktop/app/Ui.h"
#include "desktop/app/WindowFit.h"
#include "desktop/diagnostics/ReportLoop.h"
#include "desktop/diagnostics/runtime/Runtime.h"

namespace wrenfield::commands {
namespace {

using nlohmann::json;

// A reference on the sending view for as long as a task needs it; released
// on the main thread.
struct ViewRef {
    WebKitWebView* view;
    explicit ViewRef(WebKitWebView* v) : view(v) { g_object_ref(view); }
    // The last owner may be a coroutine on a worker thread, so the release is posted to the main
    // thread. The pointer is copied first because this object is gone by the time the posted step
    // runs. If the post is refused, the reference is dropped right here.
    ~ViewRef() {
        auto* v = view;
        if (!MainThread::is_main() && MainThread::post([v] { g_object_unref(v); })) return;
        g_object_unref(v);
    }
};
using View = std::shared_ptr<ViewRef>;

// The optional kinds accept a missing key as well as null; the others need the key to be present.
enum class Kind { any, string, number, boolean, string_array, optional_string, optional_u32 };

struct Argument {
    const char* name;
    Kind kind;
};

bool matches(const json& value, Kind kind) {
    switch (kind) {
        case Kind::any:
            return true;
        case Kind::string:
            return value.is_string();
        case Kind::number:
            return value.is_number();
        case Kind::boolean:
            return value.is_boolean();
        case Kind::string_array:
            if (!value.is_array()) return false;
            for (const auto& item : value) {
                if (!item.is_string()) return false;
            }
            return true;
        case Kind::optional_string:
            return value.is_null() || value.is_string();
        case Kind::optional_u32:
            // A JSON integer may be held as signed or unsigned, so both forms are tested against 0
            // to 4294967295. A value of 7 passes, while -1, 4294967296 and 7.0, which is held as a
            // float, do not.
            return value.is_null() || (value.is_number_unsigned() && value.get<std::uint64_t>() <= 0xFFFFFFFFu) ||
                   (value.is_number_integer() && value.get<std::int64_t>() >= 0 &&
                    value.get<std::int64_t>() <= 0xFFFFFFFF);
    }
    return false;
}

// The command mechanism's own check, before any gate.
std::optional<std::string> argument_error(const json& args, std::initializer_list<Argument> needed) {
    if (!args.is_object()) return std::string("invalid arguments: expected an object");
    for (const auto& [name, kind] : needed) {
        auto it = args.find(name);
        const bool optional = kind == Kind::optional_string || kind == Kind::optional_u32;
        if (it == args.end()) {
            // A missing optional argument is fine, but one that is present still has to match its
            // kind.
            if (optional) continue;
            return std::string("invalid arguments: ") + name;
        }
        if (!matches(*it, kind)) return std::string("invalid arguments: ") + name;
    }
    return std::nullopt;
}

native::Outcome ok_null() { return native::Outcome::success(nullptr); }
native::Outcome forbidden() { return native::Outcome::failure("forbidden"); }

// True only for an object whose phase is one of those wanted and whose error is absent or null.
// {"phase":"uninstalled","error":null} passes; the same phase with the error "busy" does not, so a
// failed uninstall neither cleans up nor exits.
bool phase_without_error(const json& reply, std::initializer_list<const char*> phases) {
    if (!reply.is_object() || !reply.contains("phase") || !reply["phase"].is_string()) return false;
    if (reply.contains("error") && !reply["error"].is_null()) return false;
    const auto& phase = reply["phase"].get_ref<const std::string&>();
    for (const char* wanted : phases) {
        if (phase == wanted) return true;
    }
    return false;
}

// Task bodies are plain coroutine functions taking their inputs by value,
// never capturing lambdas, and each co_await stands alone in its statement:
// GCC 12 miscompiles a co_await in a condition or an argument list.

asio::awaitable<void> host_request_task(std::string label, View view, json action, Answer answer) {
    const bool allowed = co_await gate::local(label, view->view);
    if (!allowed) {
        answer(forbidden());
        co_return;
    }
    // While an uninstall waits for its reply, the tray's exit rule leaves the
    // exit to this request, which removes the integrations first.
    std::optional<tray::UninstallGuard> uninstalling;
    // Both paths are worked out before the request goes out. If either cannot be found, this stays
    // empty and the later cleanup is skipped, while the uninstall itself still goes ahead.
    std::optional<std::pair<std::filesystem::path, std::filesystem::path>> noted;
    if (native::operation_name(action) == "uninstall") {
        uninstalling.emplace();
        const auto home = kestrow_agent::install::home();
        const auto tool = kestrow_agent::install::executable();
        if (home.ok() && tool.ok()) noted.emplace(*home.value, *tool.value);
    }
    native::Outcome outcome = co_await native::request(action);
    if (!outcome.ok()) {
        answer(std::move(outcome));
        co_return;
    }
    if (noted && phase_without_error(outcome.value, {"uninstalled"})) {
        // The paths are copied into the job because it runs on another thread. The true it returns
        // only gives run_blocking a value to carry.
        std::function<bool()> cleanup = [paths = *noted] {
            kestrow_agent::install::remove_owned_integrations(paths.first, paths.second);
            return true;
        };
        // Waiting here puts the cleanup ahead of the answer and the exit below. Its result is
        // dropped, so it cannot turn a finished uninstall into a failure.
        std::optional<bool> cleaned = co_await TaskRuntime::shared().run_blocking<bool>(cleanup);
        (void)cleaned;
    }
    // The tray update records the reply for the report loop too.
    if (auto hook = update_tray_hook()) hook(outcome.value);
    // "restarting" ends the app as well, but only "uninstalled" went through the cleanup above.
    if (phase_without_error(outcome.value, {"restarting", "uninstalled"})) {
        // The answer goes out first; the exit needs no host quit.
        answer(std::move(outcome));
        quit::exit_without_host_quit();
        co_return;
    }
    answer(std::move(outcome));
}

asio::awaitable<void> picker_task(std::string label, View view, std::string command, json request, Answer answer) {
    const bool allowed = co_await gate::local(label, view->view);
    // The picker commands belong to the settings window, so any other label is refused even when
    // its page passes the gate.
    if (!allowed || label != "settings") {
        answer(forbidden());
        co_return;
    }
    native::Outcome outcome = co_await native::app_picker(request);
    if (!outcome.ok()) {
        answer(std::move(outcome));
        co_return;
    }
    // The three picker commands share one request path and differ only in what they take from the
    // reply. A reply without a path is a success with null here, whereas a restart preparation
    // without a mode is a failure, as the page cannot go on without it.
    if (command == "pick_app") {
        const json path =
            outcome.value.is_object() && outcome.value.contains("path") && outcome.value["path"].is_string()
                ? outcome.value["path"]
                : json(nullptr);
        answer(native::Outcome::success(path));
    } else if (command == "prepare_app_restart") {
        if (outcome.value.is_object() && outcome.value.contains("mode") && outcome.value["mode"].is_string()) {
            answer(native::Outcome::success(outcome.value["mode"]));
        } else {
            answer(native::Outcome::failure("invalid_response"));
        }
    } else {
        answer(ok_null());
    }
}

asio::awaitable<void> fit_task(std::string label, View view, double height, Answer answer) {
    const bool allowed = co_await gate::local(label, view->view);
    // An infinite or NaN height is refused here, before it can reach the window arithmetic.
    if (!allowed || !std::isfinite(height)) {
        answer(forbidden());
        co_return;
    }
    // The whole fit is one main-thread step: no lock is held across a wait.
    std::function<std::optional<std::string>()> step = [label, view, height] {
        // The view goes in as a ViewRef copy, so it is still alive when the main thread gets to
        // this step.
        return fit_window_on_main(label, view->view, height);
    };
    // Two levels of optional: the outer one is empty when the step did not run on the main thread,
    // the inner one holds an error text when the fit failed. An engaged outer with an empty inner
    // is success.
    std::optional<std::optional<std::string>> result = co_await MainThread::call<std::optional<std::string>>(step);
    if (!result) {
        answer(native::Outcome::failure("the window shell is gone"));
    } else if (*result) {
        answer(native::Outcome::failure(**result));
    } else {
        answer(ok_null());
    }
}

// The window's reference is held until the export has ended, so the panel
// can sit on it even if the window closes meanwhile.
asio::awaitable<void> diagnostics_task(std::string label, View view, std::string language, GtkWindow* window,
                                       Answer answer) {
    // Takes over the reference that handle() added to the window and gives it back on the main
    // thread. A shared_ptr made with a deleter calls it for a null pointer too, hence the test.
    std::shared_ptr<GtkWindow> held(window, [](GtkWindow* w) {
        if (w) MainThread::post([w] { g_object_unref(w); });
    });
    const bool allowed = co_await gate::local(label, view->view);
    if (!allowed) {
        answer(forbidden());
        co_return;
    }
    diagnostics::ExportSteps steps = diagnostics::default_steps(held.get());
    native::Outcome outcome = co_await diagnostics::export_diagnostics(std::move(language), std::move(steps));
    answer(std::move(outcome));
}

// The file-system work of one agent_integration call, on the blocking pool.
native::Outcome integration_job(std::string target, std::string operation) {
    namespace install = kestrow_agent::install;
    auto answer = [](const install::Result<json>& report) {
        return report.ok() ? native::Outcome::success(*report.value) : native::Outcome::failure(report.error);
    };
    // Reading the status needs neither the home folder nor the tool path, so it works even when
    // one of them cannot be found.
    if (operation == "status") return answer(install::integrations());
    const auto home = install::home();
    if (!home.ok()) return native::Outcome::failure(home.error);
    const auto tool = install::executable();
    if (!tool.ok()) return native::Outcome::failure(tool.error);
    // Anything but "cli" is treated as a skill target, which relies on integration_task() having
    // limited the names beforehand.
    if (target == "cli") {
        const auto done = install::cli(*home.value, operation, *tool.value);
        if (!done.ok()) return native::Outcome::failure(done.error);
    } else {
        const auto record = install::skill(*home.value, target, operation, *tool.value);
        if (!record.ok()) return native::Outcome::failure(record.error);
    }
    // After a change the whole status is read again, so a successful change answers in the same
    // form as "status".
    return answer(install::integrations());
}

asio::awaitable<void> integration_task(std::string label, View view, std::string target, std::string operation,
                                       Answer answer) {
    const bool allowed = co_await gate::local(label, view->view);
    if (!allowed) {
        answer(forbidden());
        co_return;
    }
    // "status" reads everything whatever the target; a change is checked
    // before any work.
    if (operation != "status" && ((target != "cli" && target != "codex" && target != "claude") ||
                                  (operation != "install" && operation != "remove"))) {
        answer(native::Outcome::failure("invalid_arguments"));
        co_return;
    }
    std::function<native::Outcome()> job = [target, operation] { return integration_job(target, operation); };
    std::optional<native::Outcome> outcome = co_await TaskRuntime::shared().run_blocking<native::Outcome>(job);
    // An empty result means the pool did not deliver one; the page still gets its answer.
    answer(outcome ? std::move(*outcome) : native::Outcome::failure("unavailable"));
}

// The page was answered when this was spawned, so the reply has nowhere to go and is dropped.
asio::awaitable<void> analytics_task(json action) {
    native::Outcome ignored = co_await native::request(std::move(action));
    (void)ignored;
}

// Returns true when the name is one of its own, whether the command worked or was refused, and
// false to let handle() go on. It must run on the main thread, as it calls GTK and the gate's
// main-thread form. The "return answer(...), true" lines answer and claim the call in one step.
bool inline_command(const Call& call, const Answer& answer) {
    const std::string& name = call.name;
    const json& args = call.args;
    if (name == "dismiss_popover") {
        // Gated like every other command: a page that is not the app's own
        // must not hide the popover either.
        if (!gate::local_on_main(call.label, call.view)) return answer(forbidden()), true;
        if (call.label == "main") ui::hide_popover();
        answer(ok_null());
        return true;
    }
    if (name == "quit_app") {
        if (!gate::local_on_main(call.label, call.view)) return answer(forbidden()), true;
        // The window is hidden before the exit is requested, so it does not linger on screen while
        // the app shuts down. The main window has its own way of hiding.
        if (call.label == "main") {
            ui::hide_main();
        } else if (WebWindow* window = Shell::shared().window(call.label)) {
            gtk_widget_hide(GTK_WIDGET(window->window));
        }
        Shell::shared().request_exit(0);
        answer(ok_null());
        return true;
    }
    if (name == "open_surface") {
        if (auto error = argument_error(args, {{"label", Kind::string}}))
            return answer(native::Outcome::failure(*error)), true;
        if (!gate::local_on_main(call.label, call.view)) return answer(forbidden()), true;
        const std::string target = args["label"].get<std::string>();
        // The target comes from the page, so it is checked against the known window labels before
        // any window is hidden or opened.
        if (!gate::is_window_label(target)) return answer(forbidden()), true;
        if (call.label == "main") ui::hide_main();
        // Going to the main window also ends the onboarding, which is done before the popover is
        // shown.
        if (target == "main") {
            ui::finish_onboarding();
            ui::show_popover();
        } else {
            ui::open(target);
        }
        answer(ok_null());
        return true;
    }
    if (name == "track_analytics") {
        if (auto error = argument_error(args, {{"action", Kind::any}}))
            return answer(native::Outcome::failure(*error)), true;
        if (!gate::local_on_main(call.label, call.view)) return answer(forbidden()), true;
        const json& action = args["action"];
        const std::string operation = native::operation_name(action);
        // The page may send any action here, but only the two analytics operations go on;
        // otherwise this command would be a second way to make host requests.
        if (operation != "analyticsView" && operation != "analyticsInteraction") return answer(forbidden()), true;
        // The answer does not wait for this task, so a slow or failing host never holds up the
        // page.
        TaskRuntime::shared().spawn(analytics_task(action));
        answer(ok_null());
        return true;
    }
    if (name == "dismiss_onboarding") {
        // Only the welcome window may end the onboarding; another window is refused even if its
        // page is local.
        if (!gate::local_on_main(call.label, call.view) || call.label != "welcome") return answer(forbidden()), true;
        ui::dismiss_onboarding();
        // The event goes out while the welcome window still exists, so its page is among those
        // told. The window is handed over for destruction after that.
        Shell::shared().emit_all("onboarding-dismissed", nullptr);
        ui::on_window_closed("welcome");
        if (WebWindow* welcome = Shell::shared().window("welcome")) ui::destroy_later(welcome->window);
        ui::cancel_onboarding();
        answer(ok_null());
        return true;
    }
    if (name == "diagnostic_ui_event") {
        if (auto error = argument_error(args, {{"event", Kind::string},
                                               {"asset", Kind::optional_string},
                                               {"line", Kind::optional_u32},
                                               {"column", Kind::optional_u32}}))
            return answer(native::Outcome::failure(*error)), true;
        if (!gate::local_on_main(call.label, call.view)) return answer(forbidden()), true;
        const std::string event = args["event"].get<std::string>();
        if (event == "jsError") {
            // These two helpers turn a missing or null argument into nullopt. argument_error() has
            // already checked the kinds, so a number that gets this far fits in 32 bits.
            auto text = [&](const char* key) {
                return args.contains(key) && args[key].is_string()
                           ? std::optional<std::string>(args[key].get<std::string>())
                           : std::nullopt;
            };
            auto number = [&](const char* key) {
                return args.contains(key) && args[key].is_number()
                           ? std::optional<std::uint32_t>(args[key].get<std::uint32_t>())
                           : std::nullopt;
            };
            pindle::runtime::ui_location(text("asset"), number("line"), number("column"));
            answer(ok_null());
        } else if (event == "uiReady" || event == "heartbeat" || event == "resourceError" ||
                   event == "unhandledRejection") {
            // These events carry only their name and the window's label; any asset, line or column
            // sent along is ignored.
            pindle::runtime::ui_surface(event, call.label);
            answer(ok_null());
        } else {
            answer(native::Outcome::failure("invalid_request"));
        }
        return true;
    }
    if (name == "open_support" || name == "open_web_page") {
        // The two commands differ only in the argument's name and in how it becomes an address, so
        // the rest of the path is shared.
        const char* key = name == "open_support" ? "draft" : "page";
        if (auto error = argument_error(args, {{key, Kind::string}}))
            return answer(native::Outcome::failure(*error)), true;
        if (!gate::local_on_main(call.label, call.view)) return answer(forbidden()), true;
        const std::string value = args[key].get<std::string>();
        // The page's value goes through one of these functions, and only the address they return
        // is opened, not the raw text.
        const auto address =
            name == "open_support" ? support::support_address(value) : support::web_page_address(value);
        if (address.error) return answer(native::Outcome::failure(*address.error)), true;
        // A returned value is the error; an empty one means the address was handed over.
        auto failed = support::open_external_url(*address.url);
        answer(failed ? native::Outcome::failure(*failed) : ok_null());
        return true;
    }
    return false;
}

}  // namespace

// Gives out the slot itself so that the hook can be set. The function object is never destroyed,
// so a late call during exit still finds it.
std::function<void(const json&)>& update_tray_slot() {
    static auto* slot = new std::function<void(const json&)>();
    return *slot;
}

// Returns a copy, so the caller tests and calls the same function even if the slot is changed in
// between. It is empty until a hook is set.
std::function<void(const json&)> update_tray_hook() { return update_tray_slot(); }

// Call on the main thread. Once this returns true, the answer has been given or has moved into a
// spawned task that will give it. Arguments are checked here and the gate is asked inside the
// task, so a malformed call gets its argument error first.
bool handle(const Call& call, Answer answer) {
    const std::string& name = call.name;
    const json& args = call.args;
    if (inline_command(call, answer)) return true;

    // Checks the arguments and answers on failure; it spawns nothing itself. When it returns false
    // the answer has been used, and the caller must only return.
    auto spawn_with = [&](std::initializer_list<Argument> needed) -> bool {
        if (auto error = argument_error(args, needed)) {
            answer(native::Outcome::failure(*error));
            return false;
        }
        return true;
    };
    // Makes a new reference on each call, taken here while still on the main thread; the task then
    // owns it.
    auto view = [&] { return std::make_shared<ViewRef>(call.view); };
    if (name == "host_request") {
        if (spawn_with({{"action", Kind::any}}))
            TaskRuntime::shared().spawn(host_request_task(call.label, view(), args["action"], std::move(answer)));
        return true;
    }
    if (name == "fit_window") {
        if (spawn_with({{"height", Kind::number}}))
            TaskRuntime::shared().spawn(fit_task(call.label, view(), args["height"].get<double>(), std::move(answer)));
        return true;
    }
    if (name == "pick_app") {
        if (spawn_with({{"language", Kind::string}})) {
            // The request carries a yes or no for Russian rather than the language, so "ru" gives
            // true and "en" or any other string gives false.
            json request = {{"operation", "pick"}, {"russian", args["language"] == "ru"}};
            TaskRuntime::shared().spawn(picker_task(call.label, view(), name, request, std::move(answer)));
        }
        return true;
    }
    if (name == "prepare_app_restart") {
        if (spawn_with({{"addedPaths", Kind::string_array}})) {
            json request = {{"operation", "prepare"}, {"added", args["addedPaths"]}};
            TaskRuntime::shared().spawn(picker_task(call.label, view(), name, request, std::move(answer)));
        }
        return true;
    }
    if (name == "finish_app_restart") {
        if (spawn_with({{"restart", Kind::boolean}})) {
            // One page command covers both endings: true asks the picker to reopen, false to
            // cancel.
            json request = {{"operation", args["restart"].get<bool>() ? "reopen" : "cancel"}};
            TaskRuntime::shared().spawn(picker_task(call.label, view(), name, request, std::move(answer)));
        }
        return true;
    }
    if (name == "save_diagnostics") {
        if (spawn_with({{"language", Kind::string}})) {
            GtkWidget* top = call.view ? gtk_widget_get_toplevel(GTK_WIDGET(call.view)) : nullptr;
            // The top-level of a view that is not in a window is some other widget, hence the type
            // check. The reference added here is released by diagnostics_task().
            GtkWindow* window = top && GTK_IS_WINDOW(top) ? GTK_WINDOW(g_object_ref(top)) : nullptr;
            TaskRuntime::shared().spawn(diagnostics_task(
                call.label, view(), call.args.at("language").get<std::string>(), window, std::move(answer)));
        }
        return true;
    }
    if (name == "agent_integration") {
        if (spawn_with({{"target", Kind::string}, {"operation", Kind::string}}))
            TaskRuntime::shared().spawn(integration_task(call.label, view(), args["target"].get<std::string>(),
                                                         args["operation"].get<std::string>(), std::move(answer)));
        return true;
    }
    return false;
}

// Returns false for any other name, so the caller can try elsewhere. For its own three names it
// answers before returning and spawns no task.
bool handle_window_call(const Call& call, Answer answer) {
    if (call.name != "window.isFocused" && call.name != "window.setTitle" && call.name != "window.startDragging")
        return false;
    if (!gate::local_on_main(call.label, call.view)) {
        answer(forbidden());
        return true;
    }
    WebWindow* window = Shell::shared().window(call.label);
    // A label alone is not enough: the call must come from the view that this window shows now, so
    // a view that has been replaced cannot steer its successor's window.
    if (window == nullptr || window->view != call.view) {
        answer(forbidden());
        return true;
    }
    if (call.name == "window.isFocused") {
        // GTK returns an int here; the cast makes the page receive true or false instead of 1 or
        // 0.
        answer(native::Outcome::success(static_cast<bool>(gtk_window_is_active(window->window))));
    } else if (call.name == "window.setTitle") {
        if (auto error = argument_error(call.args, {{"title", Kind::string}})) {
            answer(native::Outcome::failure(*error));
            return true;
        }
        gtk_window_set_title(window->window, call.args["title"].get<std::string>().c_str());
        answer(ok_null());
    } else {
        // Drag from where the pointer is, with the primary button.
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window->window));
        GdkSeat* seat = gdk_display_get_default_seat(display);
        GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
        gint x = 0;
        gint y = 0;
        // Gives root coordinates, which is what the drag call expects. Without a pointer device
        // they stay 0, 0.
        if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(window->window, 1, x, y, GDK_CURRENT_TIME);
        answer(ok_null());
    }
    return true;
}

}  // namespace wrenfield::commands
