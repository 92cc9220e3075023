/*
 * Lets a test driver in another process steer the GTK shell and read back what happened.
 * install_test_hooks() is the entry point: it places callbacks in the journal, the tray and the
 * shell at once, and registers the actions later from a ready hook, when the application object is
 * there to carry them. An action unpacks its parameter, usually finds a window by label, acts on
 * it and in most cases reports through hook_log(); where the caller passes an id, the line repeats
 * it so that the driver can match answer to request. The actions call GTK directly and so have to
 * run on its main thread.
 */
#pragma once
// Hooks of the test build (Wrenfield-test) only: the app writes what tests
// wait for ("ready", page loads, script results) as JSON lines to
// VELKO_TEST_HOOKS_LOG, and exports actions on the session bus through which
// a test runs a script in a window ("test-eval": id, label, function body,
// awaited when it returns a promise), opens a window from its definition
// ("test-open") and loads an address into a window ("test-load"), reports
// monitors ("test-monitors"), saves a PNG of the screen ("test-screenshot"),
// clicks the tray item at a rectangle ("test-toggle"), and presses a key in a
// window ("test-key"), closes a window ("test-close"), answers a dialog
// ("test-dialog") and reads back what the screen shows of it
// ("test-dialog-pixels"). The shell's journal records go to the hooks log and
// on to the app's run journal. Window events and tray clicks carry the
// monotonic clock ("at", microseconds), so that a driver can time what
// happens between them inside the app. The product build has none of this.
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <gdk/gdkx.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "desktop/app/Journal.h"
#include "desktop/app/Shell.h"
#include "desktop/app/TrayService.h"
#include "desktop/app/Ui.h"
#include "desktop/app/tests/ExportTestHooks.h"
#include "desktop/diagnostics/runtime/Runtime.h"

namespace wrenfield::testing {

// Opens, appends and closes on each call, so no descriptor is held between lines. The line goes
// out in one write in append mode, which puts it after whatever other writers have added instead
// of over it. Without a path, or when the open or the write fails, the line is dropped silently so
// that logging cannot disturb the app. Strings in the line have to be UTF-8, since dump() throws
// on others.
inline void hook_log(const nlohmann::json& line) {
    const char* path = std::getenv("VELKO_TEST_HOOKS_LOG");
    if (path == nullptr || *path == '\0') return;
    const std::string text = line.dump() + "\n";
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    [[maybe_unused]] auto written = ::write(fd, text.data(), text.size());
    ::close(fd);
}

// Carries the caller's id and label across an asynchronous script call. The action allocates it
// and on_eval_done() deletes it.
struct EvalRequest {
    std::string id;
    std::string label;
};

// Runs once the script, or the promise it returned, has settled. A null value means failure, and
// then the error text is logged in place of a result; either way one "eval" line with the caller's
// id is written.
inline void on_eval_done(GObject* source, GAsyncResult* result, gpointer data) {
    auto* request = static_cast<EvalRequest*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    nlohmann::json line{{"event", "eval"}, {"id", request->id}, {"label", request->label}};
    if (value == nullptr) {
        line["error"] = error != nullptr ? error->message : "failed";
        g_clear_error(&error);
    } else {
        // An undefined result has no JSON form and is logged as null. Parsing runs with exceptions
        // off, because nothing may be thrown through GTK's C code that calls this function.
        char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        line["result"] = text != nullptr ? nlohmann::json::parse(text, nullptr, false) : nlohmann::json(nullptr);
        g_free(text);
        g_object_unref(value);
    }
    hook_log(line);
    delete request;
}

// The width of the icon a window shows (its own, else the default), 0 for none.
inline int icon_width(GtkWindow* window) {
    if (GdkPixbuf* own = gtk_window_get_icon(window)) return gdk_pixbuf_get_width(own);
    GList* defaults = gtk_window_get_default_icon_list();
    const int width = defaults != nullptr ? gdk_pixbuf_get_width(GDK_PIXBUF(defaults->data)) : 0;
    // Frees the list only; the icons in it still belong to GTK.
    g_list_free(defaults);
    return width;
}

// The window buttons of a window's overlay title bar, in its web view's
// coordinates.
inline void collect_buttons(GtkWidget* widget, gpointer data) {
    auto* found = static_cast<std::vector<GtkWidget*>*>(data);
    if (GTK_IS_BUTTON(widget) && gtk_widget_get_visible(widget)) found->push_back(widget);
    if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), collect_buttons, data);
}

inline nlohmann::json title_bar_buttons(const WebWindow& window) {
    nlohmann::json rects = nlohmann::json::array();
    std::vector<GtkWidget*> buttons;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window.window));
    // A window whose content is not an overlay has no such title bar and gives an empty array.
    if (child == nullptr || !GTK_IS_OVERLAY(child)) return rects;
    GList* children = gtk_container_get_children(GTK_CONTAINER(child));
    for (GList* item = children; item != nullptr; item = item->next) {
        if (GTK_IS_HEADER_BAR(item->data)) collect_buttons(GTK_WIDGET(item->data), &buttons);
    }
    g_list_free(children);
    for (GtkWidget* button : buttons) {
        // Only the buttons the window draws.
        if (!gtk_widget_is_drawable(button)) continue;
        int x = 0;
        int y = 0;
        // Maps the button's top left corner into the view's coordinates. The call fails when the
        // two are not realized under a common toplevel, and that button is left out.
        if (!gtk_widget_translate_coordinates(button, GTK_WIDGET(window.view), 0, 0, &x, &y)) continue;
        rects.push_back({{"x", x},
                         {"y", y},
                         {"width", gtk_widget_get_allocated_width(button)},
                         {"height", gtk_widget_get_allocated_height(button)}});
    }
    return rects;
}

// The dialog that shows (not a file chooser), or null.
inline GtkDialog* shown_dialog() {
    GtkDialog* dialog = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* item = all; item != nullptr; item = item->next) {
        auto* widget = GTK_WIDGET(item->data);
        if (GTK_IS_DIALOG(widget) && !GTK_IS_FILE_CHOOSER_DIALOG(widget) && gtk_widget_get_visible(widget))
            dialog = GTK_DIALOG(widget);
    }
    g_list_free(all);
    return dialog;
}

// How much of a toplevel the screen shows as the toplevel draws itself: its
// own drawing, made off screen, against what the root window holds where
// the window is, as a user sees it. The share of pixels that agree (each
// channel within 24), and the share that are pure black on the screen.
inline nlohmann::json screen_against_drawing(GtkWidget* top) {
    GdkWindow* native = gtk_widget_get_window(top);
    // An unmapped window has nothing on the screen to compare with, so the result is null.
    if (native == nullptr || !gtk_widget_get_mapped(top)) return nullptr;
    const int width = gtk_widget_get_allocated_width(top);
    const int height = gtk_widget_get_allocated_height(top);
    // This format keeps each pixel in a 32-bit word in the machine's own byte order, red in bits
    // 16 to 23, green in 8 to 15 and blue in 0 to 7, which is why the loop below reads whole words
    // and shifts.
    cairo_surface_t* own = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* cr = cairo_create(own);
    gtk_widget_draw(top, cr);
    cairo_destroy(cr);
    // Pending drawing has to reach the memory before the pixels are read directly.
    cairo_surface_flush(own);
    int x = 0;
    int y = 0;
    gdk_window_get_origin(native, &x, &y);
    // Read from the root window and not from the toplevel, so anything lying on top of the dialog
    // counts as a difference.
    GdkPixbuf* shown = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, width, height);
    nlohmann::json result = nullptr;
    // The two pictures are compared index by index, so a capture that is missing or of another
    // size gives null instead of a misleading share.
    if (shown != nullptr && gdk_pixbuf_get_width(shown) == width && gdk_pixbuf_get_height(shown) == height) {
        const int channels = gdk_pixbuf_get_n_channels(shown);
        const guchar* screen = gdk_pixbuf_get_pixels(shown);
        const unsigned char* drawn = cairo_image_surface_get_data(own);
        double same = 0;
        double black = 0;
        for (int row = 0; row < height; ++row) {
            for (int column = 0; column < width; ++column) {
                // Rows may be padded, so the offset goes by the stride and not by width times
                // channels.
                const guchar* p = screen + row * gdk_pixbuf_get_rowstride(shown) + column * channels;
                const std::uint32_t q =
                    reinterpret_cast<const std::uint32_t*>(drawn + row * cairo_image_surface_get_stride(own))[column];
                const int r = static_cast<int>((q >> 16) & 0xff);
                const int g = static_cast<int>((q >> 8) & 0xff);
                const int b = static_cast<int>(q & 0xff);
                // The limit is inclusive: a screen value of 200 agrees with a drawn 224 but not
                // with 225, and one channel beyond it makes the whole pixel differ.
                if (std::abs(p[0] - r) <= 24 && std::abs(p[1] - g) <= 24 && std::abs(p[2] - b) <= 24) ++same;
                if (p[0] == 0 && p[1] == 0 && p[2] == 0) ++black;
            }
        }
        // At least 1, so an empty area does not divide by zero, and a double, so the shares keep
        // their fractions: 15,000 agreeing pixels of 200 × 100 give 0.75.
        const double all = std::max(1, width * height);
        result = {
            {"x", x}, {"y", y}, {"width", width}, {"height", height}, {"same", same / all}, {"black", black / all}};
    }
    // The surface and the capture are released here whether or not they were compared; only the
    // early return above comes before either exists.
    if (shown != nullptr) g_object_unref(shown);
    cairo_surface_destroy(own);
    return result;
}

// The first widget of a type under a container, or null.
inline GtkWidget* find_widget(GtkWidget* under, GType type) {
    std::vector<GtkWidget*> pending = {under};
    while (!pending.empty()) {
        GtkWidget* widget = pending.back();
        pending.pop_back();
        if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type)) return widget;
        if (GTK_IS_CONTAINER(widget)) {
            GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
            for (GList* c = children; c != nullptr; c = c->next) pending.push_back(GTK_WIDGET(c->data));
            g_list_free(children);
        }
    }
    return nullptr;
}

// Registers one action whose parameter has the given GVariant type. The format string that the
// callback unpacks with has to fit this type. No user data is passed, so callbacks reach the app
// through Shell::shared() and other globals.
inline void add_action(GApplication* application, const char* name, const char* type, GCallback callback) {
    GSimpleAction* action = g_simple_action_new(name, G_VARIANT_TYPE(type));
    g_signal_connect(action, "activate", callback, nullptr);
    g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(action));
    // The action map holds its own reference, so the one from creation is dropped.
    g_object_unref(action);
}

// A page for the gate's tests, served wherever the test sends a window.
inline constexpr const char* fixture_page =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>fixture</title></head><body>fixture</body></html>";

// The least a page with a clock of whole seconds costs: one text node
// replaced once a second, the benchmarks' baseline (its script is a file of
// its own, as the pages' policy asks).
inline constexpr const char* clock_fixture_page =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>clock</title></head>"
    "<body><p id=\"t\">0:00:00</p><script src=\"/fixture-clock.js\"></script></body></html>";
// One tick a second, with n as the seconds so far: at n = 75 the text is 0:01:15. The leading 0 is
// fixed text, so the minutes simply run on past 59.
inline constexpr const char* clock_fixture_script =
    "let n = 0; const shown = document.getElementById('t'); const two = (v) => String(v).padStart(2, '0');\n"
    "setInterval(() => { n += 1; shown.textContent = `0:${two(Math.floor(n / 60))}:${two(n % 60)}`; }, 1000);\n";

// Microseconds of the steady clock, which does not jump when the wall time is set. The values are
// good for differences between lines, not as dates.
inline std::int64_t monotonic_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Has to run before the shell runs its ready hooks, or the actions are never registered. The shell
// is captured by reference and has to outlive them.
inline void install_test_hooks(Shell& shell) {
    // Each callback writes a line for the test and then passes the record on. The elapsed time of
    // a call goes only to the run journal; the test's line says just whether it failed.
    journal::set_sink({[](std::string_view operation, std::chrono::milliseconds elapsed, bool failed) {
                           hook_log({{"event", "journal"},
                                     {"kind", "ipcFinished"},
                                     {"operation", std::string(operation)},
                                     {"outcome", failed ? "failed" : "successful"}});
                           pindle::runtime::ipc(operation, elapsed, failed);
                       },
                       [](std::string_view event, std::string_view stage) {
                           hook_log({{"event", "journal"},
                                     {"kind", std::string(event)},
                                     {"stage", std::string(stage)},
                                     {"at", monotonic_us()}});
                           pindle::runtime::emit(event, stage);
                       }});
    tray::set_event_hook([](const nlohmann::json& event) { hook_log(event); });
    // Answers with the body for a test address and with nothing for any other. The two clock
    // addresses are compared first because they also begin with the general fixture prefix and
    // would otherwise get the plain page.
    shell.fixture_pages = [](const char* uri) -> std::optional<std::string> {
        const std::string address = uri;
        if (address == "velko://app/fixture-clock") return std::string(clock_fixture_page);
        if (address == "velko://app/fixture-clock.js") return std::string(clock_fixture_script);
        if (address.starts_with("velko://app/fixture") || address.starts_with("velko://app:8443/") ||
            address.starts_with("velko://other/"))
            return std::string(fixture_page);
        return std::nullopt;
    };
    shell.window_event_hook = [](const WebWindow& window, std::string_view event, const nlohmann::json* payload) {
        nlohmann::json line{
            {"event", "window"}, {"label", window.label}, {"name", std::string(event)}, {"at", monotonic_us()}};
        // Of a payload only the revision is logged, enough to tell which snapshot a window was
        // sent.
        if (payload != nullptr && payload->is_object() && payload->contains("revision"))
            line["revision"] = (*payload)["revision"];
        // No payload marks the event of a window being mapped, the one for which its place and
        // size are recorded.
        if (payload == nullptr) {
            // Where the window was mapped, before anything later moves it.
            int x = 0;
            int y = 0;
            int w = 0;
            int h = 0;
            gtk_window_get_position(window.window, &x, &y);
            gtk_window_get_size(window.window, &w, &h);
            line["geometry"] = {{"x", x}, {"y", y}, {"width", w}, {"height", h}};
            // And the size the X server has for it as it is mapped: the
            // toolkit's own lags until the window manager's answer.
            if (GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window.window))) {
                // Waits until the X server has handled the requests sent so far, so the size read
                // next reflects them.
                gdk_display_sync(gdk_window_get_display(native));
                int sw = 0;
                int sh = 0;
                gdk_window_get_geometry(native, nullptr, nullptr, &sw, &sh);
                line["serverSize"] = {{"width", sw}, {"height", sh}};
            }
        }
        hook_log(line);
    };
    // The status loop's slow period as the test sets it: a long one leaves
    // the loop asking again only when something wakes it.
    if (const char* slow = std::getenv("VELKO_TEST_STATUS_SLOW_PERIOD_S"); slow != nullptr && *slow != '\0') {
        // Only the slow period is named, so the fast one keeps its default.
        tray::set_status_periods({.slow = std::chrono::seconds(std::strtol(slow, nullptr, 10))});
    }
    shell.page_loaded_hook = [](const WebWindow& window, const char* uri) {
        hook_log({{"event", "pageLoaded"},
                  {"label", window.label},
                  {"uri", uri != nullptr ? uri : ""},
                  {"at", monotonic_us()}});
    };
    // Put off until the shell is ready, since the actions are added to its application object.
    shell.ready_hooks.push_back([&shell] {
        GApplication* application = G_APPLICATION(shell.application());
        // The unary plus turns the lambda into a plain function pointer, which G_CALLBACK can
        // cast; this works only while the lambda captures nothing.
        add_action(application, "test-eval", "(sss)", G_CALLBACK((+[](GSimpleAction*, GVariant* parameter, gpointer) {
                       const char* id = nullptr;
                       const char* label = nullptr;
                       const char* body = nullptr;
                       // The "&s" form lends pointers into the parameter instead of copying. They
                       // are valid only while this callback runs, which is why EvalRequest holds
                       // strings of its own for the later answer.
                       g_variant_get(parameter, "(&s&s&s)", &id, &label, &body);
                       WebWindow* window = Shell::shared().window(label);
                       if (window == nullptr) {
                           // A missing window is answered too, under the same id, so the driver
                           // does not wait for a result that cannot come.
                           hook_log({{"event", "eval"}, {"id", id}, {"label", label}, {"error", "no window"}});
                           return;
                       }
                       // A length of -1 means that the body ends at its null byte, and the null
                       // world name selects the page's own script world. The new EvalRequest
                       // passes to on_eval_done().
                       webkit_web_view_call_async_javascript_function(window->view, body, -1, nullptr, nullptr, nullptr,
                                                                      nullptr, on_eval_done,
                                                                      new EvalRequest{id, label});
                   })));
        // The same in a named script world of the page: what a script that
        // had reached the bridge's own world could do.
        add_action(
            application, "test-eval-world", "(ssss)", G_CALLBACK((+[](GSimpleAction*, GVariant* parameter, gpointer) {
                const char* id = nullptr;
                const char* label = nullptr;
                const char* world = nullptr;
                const char* body = nullptr;
                g_variant_get(parameter, "(&s&s&s&s)", &id, &label, &world, &body);
                WebWindow* window = Shell::shared().window(label);
                if (window == nullptr) {
                    hook_log({{"event", "eval"}, {"id", id}, {"label", label}, {"error", "no window"}});
                    return;
                }
                // Differs from test-eval only in the world name: scripts of different worlds share
                // the page's DOM but not their JavaScript variables.
                webkit_web_view_call_async_javascript_function(window->view, body, -1, nullptr, world, nullptr, nullptr,
                                                               on_eval_done, new EvalRequest{id, label});
            })));
        // Presents the app this many times in one turn of the loop, as
        // "Open" menu events back to back do.
        add_action(application, "test-present", "u", G_CALLBACK((+[](GSimpleAction*, GVariant* parameter, gpointer) {
                       // A count of 0 presents nothing, but the line below is still written.
                       for (guint32 i = g_variant_get_uint32(parameter); i > 0; --i) ui::present();
                       hook_log({{"event", "presented"}});
                   })));
        // Closes a window as its title bar's close button, or the window
        // manager's, asks it to.
        add_action(application, "test-close", "s", G_CALLBACK((+[](GSimpleAction*, GVariant* parameter, gpointer) {
                       // Only asks: GTK delivers a delete event afterwards, so the window's own
                       // handler decides whether it hides, stays or goes. The driver has to look
                       // for the outcome, as nothing is logged here.
                       if (WebWindow* window = Shell::shared().window(g_variant_get_string(parameter, nullptr)))
                           gtk_window_close(window->window);
                   })));
        // Answers the dialog that shows (not a file chooser): "accept"
        // selects its list's first row and presses its default answer, as
        // a click on the row and on Add would; anything else cancels.
        add_action(application, "test-dialog", "s", G_CALLBACK((+[](GSimpleAction*, GVariant* parameter, gpointer) {
                       const std::string answer = g_variant_get_string(parameter, nullptr);
                       GtkDialog* dialog = shown_dialog();
                       if (dialog == nullptr) {
                           hook_log({{"event", "dialog"}, {"found", false}});
                           return;
                       }
                       const char* title = gtk_window_get_title(GTK_WINDOW(dialog));
                       bool selected = false;
                       if (answer == "accept") {
                           // Looks for a tree view from the dialog's content area downwards and
                           // stops at the one it finds.
                           std::vector<GtkWidget*> pending = {gtk_dialog_get_content_area(dialog)};
                           while (!pending.empty() && !selected) {
                               GtkWidget* widget = pending.back();
                               pending.pop_back();
                               if (GTK_IS_TREE_VIEW(widget)) {
                                   // The selection does not take over the path, so it is freed
                                   // right after use.
                                   GtkTreePath* first = gtk_tree_path_new_first();
                                   gtk_tree_selection_select_path(gtk_tree_view_get_selection(GTK_TREE_VIEW(widget)),
                                                                  first);
                                   gtk_tree_path_free(first);
                                   selected = true;
                               } else if (GTK_IS_CONTAINER(widget)) {
                                   GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
                                   for (GList* c = children; c != nullptr; c = c->next)
                                       pending.push_back(GTK_WIDGET(c->data));
                                   g_list_free(children);
                               }
                           }
                       }
                       // Logged before the response is sent, because the dialog's response handler
                       // may destroy the dialog, and the title is borrowed from it.
                       hook_log({{"event", "dialog"},
                                 {"found", true},
                                 {"title", title != nullptr ? title : ""},
                                 {"selected", selected}});
                       // "accept" on a dialog without a list leaves selected false and so cancels,
                       // the same as any other answer.
                       gtk_dialog_response(dialog, selected ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
                   })));
        // What the screen shows of the dialog that shows, against its own
        // drawing; the rows its list holds, and each label drawn in it.
        add_action(application, "test-dialog-pixels", "s",
                   G_CALLBACK((+[](GSimpleAction*, GVariant* parameter, gpointer) {
                       nlohmann::json line{{"event", "dialogPixels"}, {"id", g_variant_get_string(parameter, nullptr)}};
                       GtkDialog* dialog = shown_dialog();
                       // Being visible is not enough here: until the dialog is mapped there are no
                       // pixels of it to read.
                       line["found"] = dialog != nullptr && gtk_widget_get_mapped(GTK_WIDGET(dialog));
                       if (!line["found"]) {
                           hook_log(line);
                           return;
                       }
                       line["screen"] = screen_against_drawing(GTK_WIDGET(dialog));
                       GtkWidget* content = gtk_dialog_get_content_area(dialog);
                       if (GtkWidget* list = find_widget(content, GTK_TYPE_TREE_VIEW)) {
                           GtkTreeModel* model = gtk_tree_view_get_model(GTK_TREE_VIEW(list));
                           // With a null iterator this counts the top-level rows. "rows" is
                           // missing from the line when the dialog has no list, and 0 when the
                           // list has no model.
                           line["rows"] = model != nullptr ? gtk_tree_model_iter_n_children(model, nullptr) : 0;
                       }
                       nlohmann::json labels = nlohmann::json::array();
                       // The same stack walk as in find_widget(), so a container's later children
                       // come first and the labels are not in reading order.
                       std::vector<GtkWidget*> pending = {content};
                       while (!pending.empty()) {
                           GtkWidget* widget = pending.back();
                           pending.pop_back();
                           // Only mapped labels count. Buttons are not entered, so their captions
                           // are left out of the list.
                           if (GTK_IS_LABEL(widget) && gtk_widget_get_mapped(widget)) {
                               labels.push_back(gtk_label_get_text(GTK_LABEL(widget)));
                           } else if (GTK_IS_CONTAINER(widget) && !GTK_IS_BUTTON(widget)) {
                               GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
                               for (GList* c = children; c != nullptr; c = c->next)
                                   pending.push_back(GTK_WIDGET(c->data));
                               g_list_free(children);
                           }
                       }
                       line["labels"] = labels;
                       hook_log(line);
                   })));
        // A click of the pointer at a point of a window's web view, as the X
        // server delivers a user's: through its test extension, so the
        // toolkit sees a real event with its time.
        add_action(application, "test-pointer-click", "(sii)",
                   G_CALLBACK((+[](GSimpleAction*, GVariant* parameter, gpointer) {
                       const char* label = nullptr;
                       gint32 x = 0;
                       gint32 y = 0;
                       g_variant_get(parameter, "(&sii)", &label, &x, &y);
                       WebWindow* window = Shell::shared().window(label);
                       if (window == nullptr) return;
                       int vx = 0;
                       int vy = 0;
                       GtkWidget* top = GTK_WIDGET(window->window);
                       // Goes from the view to the toplevel and then to the screen. With the view
                       // at (0, 40) in a toplevel whose origin is (100, 50), a click at (10, 20)
                       // becomes (10, 60) and then (110, 110).
                       if (!gtk_widget_translate_coordinates(GTK_WIDGET(window->view), top, x, y, &vx, &vy)) return;
                       int ox = 0;
                       int oy = 0;
                       gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
                       Display* display = gdk_x11_get_default_xdisplay();
                       // The pointer has to move first, because the button events carry no
                       // position and act where it stands. Screen -1 means the screen the pointer
                       // is already on.
                       XTestFakeMotionEvent(display, -1, ox + vx, oy + vy, CurrentTime);
                       XTestFakeButtonEvent(display, 1, True, CurrentTime);
                       XTestFakeButtonEvent(display, 1, False, CurrentTime);
                       // Sends the queued events without waiting for them, so the line below says
                       // that the click was sent, not that the page has handled it.
                       XFlush(display);
                       hook_log({{"event", "pointerClick"}, {"x", ox + vx}, {"y", oy + vy}});
                   })));
        add_action(application, "test-open", "s", G_CALLBACK((+[](GSimpleAction*, GVariant* parameter, gpointer) {
                       const char* label = g_variant_get_string(parameter, nullptr);
                       // A label without a definition does nothing and logs nothing.
                       if (const auto* definition = config().window(label)) {
                           Shell::shared().create_window(*definition);
                       }
                   })));
        add_action(application, "test-load", "(ss)", G_CALLBACK((+[](GSimpleAction*, GVariant* parameter, gpointer) {
                       const char* label = nullptr;
                       const char* uri = nullptr;
                       g_variant_get(parameter, "(&s&s)", &label, &uri);
                       // Adds no navigation exception, unlike test-load-foreign, so the load is
                       // subject to the shell's usual rules.
                       if (WebWindow* window = Shell::shared().window(label))
                           webkit_web_view_load_uri(window->view, uri);
                   })));
        add_action(
            application, "test-windows", "s", G_CALLBACK((+[](GSimpleAction*, GVariant* parameter, gpointer) {
                nlohmann::json windows = nlohmann::json::object();
                for (auto* window : Shell::shared().windows()) {
                    // Comparing with 0 turns GTK's integer boolean into a real one, so the JSON
                    // holds true or false and not 1 or 0.
                    windows[window->label] = {{"visible", gtk_widget_get_visible(GTK_WIDGET(window->window)) != 0}};
                }
                hook_log(
                    {{"event", "windows"}, {"id", g_variant_get_string(parameter, nullptr)}, {"windows", windows}});
            })));
        add_action(application, "test-load-foreign", "(ss)",
                   G_CALLBACK((+[](GSimpleAction*, GVariant* parameter, gpointer) {
                       const char* label = nullptr;
                       const char* uri = nullptr;
                       g_variant_get(parameter, "(&s&s)", &label, &uri);
                       if (WebWindow* window = Shell::shared().window(label)) {
                           // The exception has to be in place before the load starts, since that
                           // is when the navigation is decided. Nothing here takes it out again,
                           // so it stays for later loads.
                           Shell::shared().navigation_exceptions.push_back(uri);
                           webkit_web_view_load_uri(window->view, uri);
                       }
                   })));
        // A page at an address no server of the test answers (such as
        // http://velko.localhost/), loaded in place into a real window.
        add_action(application, "test-load-html", "(ss)",
                   G_CALLBACK((+[](GSimpleAction*, GVariant* parameter, gpointer) {
                       const char* label = nullptr;
                       const char* uri = nullptr;
                       g_variant_get(parameter, "(&s&s)", &label, &uri);
                       if (WebWindow* window = Shell::shared().window(label)) {
                           Shell::shared().navigation_exceptions.push_back(uri);
                           // The fixture page is the content and the given address only what the
                           // view reports as its location, so nothing is fetched for the page
                           // itself.
                           webkit_web_view_load_alternate_html(window->view, fixture_page, uri, nullptr);
                       }
                   })));
        add_action(application, "test-onboarding", "(bs)",
                   G_CALLBACK((+[](GSimpleAction*, GVariant* parameter, gpointer) {
                       gboolean connected = FALSE;
                       const char* welcome = nullptr;
                       g_variant_get(parameter, "(b&s)", &connected, &welcome);
                       auto& ui = ui::state();
                       // Held over both assignments, so a reader that takes the lock does not see
                       // a new connected flag with an old welcome state.
                       std::lock_guard guard(ui.onboarding_lock);
                       ui.onboarding.connected = connected;
                       // Any text other than "shown" or "dismissed" counts as not shown.
                       ui.onboarding.welcome = std::string(welcome) == "shown"       ? ui::Welcome::shown
                                               : std::string(welcome) == "dismissed" ? ui::Welcome::dismissed
                                                                                     : ui::Welcome::not_shown;
                   })));
        add_action(
            application, "test-geometry", "s", G_CALLBACK((+[](GSimpleAction*, GVariant* parameter, gpointer) {
                nlohmann::json windows = nlohmann::json::object();
                for (auto* window : Shell::shared().windows()) {
                    int x = 0;
                    int y = 0;
                    int w = 0;
                    int h = 0;
                    gtk_window_get_position(window->window, &x, &y);
                    gtk_window_get_size(window->window, &w, &h);
                    // Where the X server has the window's own area: the
                    // toolkit's position lags behind a move until the
                    // window manager's answer arrives (0,0 right after the
                    // window appears), and includes no frame.
                    int screen_x = x;
                    int screen_y = y;
                    if (GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window->window));
                        native != nullptr && gtk_widget_get_mapped(GTK_WIDGET(window->window)))
                        gdk_window_get_origin(native, &screen_x, &screen_y);
                    windows[window->label] = {{"x", x},
                                              {"y", y},
                                              {"screenX", screen_x},
                                              {"screenY", screen_y},
                                              {"width", w},
                                              {"height", h},
                                              {"viewHeight", gtk_widget_get_allocated_height(GTK_WIDGET(window->view))},
                                              {"decorated", gtk_window_get_decorated(window->window) != 0},
                                              {"visible", gtk_widget_get_visible(GTK_WIDGET(window->window)) != 0},
                                              {"mapped", gtk_widget_get_mapped(GTK_WIDGET(window->window)) != 0},
                                              {"active", gtk_window_is_active(window->window) != 0},
                                              {"iconWidth", icon_width(window->window)},
                                              {"titleBarButtons", title_bar_buttons(*window)}};
                }
                hook_log(
                    {{"event", "geometry"}, {"id", g_variant_get_string(parameter, nullptr)}, {"windows", windows}});
            })));
        add_action(
            application, "test-monitors", "s", G_CALLBACK((+[](GSimpleAction*, GVariant* parameter, gpointer) {
                nlohmann::json all = nlohmann::json::array();
                auto rect = [](const PixelRect& r) {
                    return nlohmann::json{{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}};
                };
                // The rectangles are passed on as ui::monitors() gives them; the scale stands
                // beside them and is not applied.
                for (const auto& monitor : ui::monitors()) {
                    all.push_back({{"frame", rect(monitor.frame)},
                                   {"workArea", rect(monitor.work_area)},
                                   {"scale", monitor.scale}});
                }
                hook_log({{"event", "monitors"}, {"id", g_variant_get_string(parameter, nullptr)}, {"monitors", all}});
            })));
        add_action(
            application, "test-screenshot", "(ss)", G_CALLBACK((+[](GSimpleAction*, GVariant* parameter, gpointer) {
                const char* id = nullptr;
                const char* path = nullptr;
                g_variant_get(parameter, "(&s&s)", &id, &path);
                GdkWindow* root = gdk_get_default_root_window();
                // Captures the whole root window, so the picture holds whatever lies on the
                // screen, other windows included.
                GdkPixbuf* picture =
                    gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
                bool saved = false;
                if (picture != nullptr) {
                    // Saved before the line is logged, so a driver that sees "saved": true can
                    // open the file at once. A failed capture or a failed save both report false,
                    // without the reason.
                    saved = gdk_pixbuf_save(picture, path, "png", nullptr, nullptr) != 0;
                    g_object_unref(picture);
                }
                hook_log({{"event", "screenshot"}, {"id", id}, {"saved", saved}});
            })));
        // The tray item's rectangle in physical pixels, as a click reports it.
        add_action(application, "test-toggle", "(iiuu)",
                   G_CALLBACK((+[](GSimpleAction*, GVariant* parameter, gpointer) {
                       gint32 x = 0;
                       gint32 y = 0;
                       guint32 width = 0;
                       guint32 height = 0;
                       g_variant_get(parameter, "(iiuu)", &x, &y, &width, &height);
                       // Logged before the toggle, so its time marks the start of the work and the
                       // window event that follows can be measured against it.
                       hook_log({{"event", "toggled"}, {"at", monotonic_us()}});
                       ui::toggle_popover(Anchor{RectF{static_cast<double>(x), static_cast<double>(y),
                                                       static_cast<double>(width), static_cast<double>(height)},
                                                 true, true});
                   })));
        // Clicks the tray item right after the popover loses focus, once: the
        // click that takes the focus away is the next event after the focus
        // change.
        add_action(application, "test-toggle-on-focus-loss", "(iiuu)",
                   G_CALLBACK((+[](GSimpleAction*, GVariant* parameter, gpointer) {
                       // Lives on the heap because it is needed after this callback has returned.
                       // It passes to the focus handler and from there to the idle callback, which
                       // deletes it; without a main window it is deleted here.
                       auto* anchor = new Anchor{};
                       gint32 x = 0;
                       gint32 y = 0;
                       guint32 width = 0;
                       guint32 height = 0;
                       g_variant_get(parameter, "(iiuu)", &x, &y, &width, &height);
                       anchor->rect = RectF{static_cast<double>(x), static_cast<double>(y), static_cast<double>(width),
                                            static_cast<double>(height)};
                       WebWindow* main = Shell::shared().window("main");
                       if (main == nullptr) {
                           delete anchor;
                           return;
                       }
                       g_signal_connect(
                           main->window, "focus-out-event",
                           G_CALLBACK((+[](GtkWidget* widget, GdkEvent*, gpointer data) -> gboolean {
                               // The anchor's address belongs to this connection alone, so
                               // disconnecting by data removes just this handler and makes it fire
                               // once. A second run would hand the same anchor on again after its
                               // deletion.
                               g_signal_handlers_disconnect_by_data(widget, data);
                               // Toggling right here would happen in the middle of the focus
                               // change. As a source the toggle runs after this event is finished,
                               // and the high priority puts it ahead of the window events still
                               // waiting in the loop.
                               g_idle_add_full(
                                   G_PRIORITY_HIGH,
                                   [](gpointer data) -> gboolean {
                                       auto* anchor = static_cast<Anchor*>(data);
                                       WebWindow* main = Shell::shared().window("main");
                                       // Read before the toggle, so the line shows whether the
                                       // focus loss had already hidden the popover by the time the
                                       // click came.
                                       const bool before = gtk_widget_get_visible(GTK_WIDGET(main->window)) != 0;
                                       ui::toggle_popover(*anchor);
                                       hook_log({{"event", "toggledOnFocusLoss"},
                                                 {"visibleBefore", before},
                                                 {"visible", gtk_widget_get_visible(GTK_WIDGET(main->window)) != 0}});
                                       delete anchor;
                                       return G_SOURCE_REMOVE;
                                   },
                                   data, nullptr);
                               // Lets the other handlers of the focus change run as they would
                               // without the test.
                               return FALSE;
                           })),
                           anchor);
                   })));
        // A key press and release as the window system would deliver them to
        // the window's web view.
        add_action(application, "test-key", "(ss)", G_CALLBACK((+[](GSimpleAction*, GVariant* parameter, gpointer) {
                       const char* label = nullptr;
                       const char* name = nullptr;
                       g_variant_get(parameter, "(&s&s)", &label, &name);
                       WebWindow* window = Shell::shared().window(label);
                       if (window == nullptr) return;
                       GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window->window));
                       if (native == nullptr) return;
                       // GTK passes a key event for a toplevel on to the widget that holds its
                       // focus, so the view has to have it first.
                       gtk_widget_grab_focus(GTK_WIDGET(window->view));
                       // Takes GDK's key names, such as "Escape" or "Return".
                       const guint keyval = gdk_keyval_from_name(name);
                       GdkKeymapKey* keys = nullptr;
                       gint count = 0;
                       GdkDisplay* display = gdk_window_get_display(native);
                       // Looks up which physical key yields the symbol, so that the event carries
                       // a keycode as a real one does. The first match is used; with none, keycode
                       // and group stay 0.
                       gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count);
                       GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
                       for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
                           GdkEvent* event = gdk_event_new(type);
                           // gdk_event_free() drops a reference to the window, so the event has to
                           // be given one of its own.
                           event->key.window = GDK_WINDOW(g_object_ref(native));
                           event->key.send_event = TRUE;
                           event->key.time = GDK_CURRENT_TIME;
                           event->key.keyval = keyval;
                           event->key.hardware_keycode = count > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
                           event->key.group = count > 0 ? static_cast<guint8>(keys[0].group) : 0;
                           if (keyboard != nullptr) gdk_event_set_device(event, keyboard);
                           // Dispatches the event before it returns, so freeing it on the next
                           // line is in order, and the press is handled before the release is
                           // made.
                           gtk_main_do_event(event);
                           gdk_event_free(event);
                       }
                       // The lookup allocated this array; it is still null when nothing was found,
                       // which g_free() accepts.
                       g_free(keys);
                   })));
        // Adds its own hooks to the same application and gets hook_log() as the writer, so their
        // lines land in the same log.
        install_export_test_hooks(application, hook_log);
        // Comes last, so a driver that waits for "ready" finds all the actions registered.
        hook_log({{"event", "ready"}, {"background", shell.background()}});
    });
}

}  // namespace wrenfield::testing
