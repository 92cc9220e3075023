// A desktop notification server for tests, on the bus of
// DBUS_SESSION_BUS_ADDRESS: it owns org.freedesktop.Notifications and writes
// each Notify call as one JSON line {"application", "summary", "body",
// "actions", "hints", "id"} (string hints only) to the file named by its
// first argument, answering with a new id. With "--click" as its second
// argument it then emits ActionInvoked(id, "default") for each notice 0.1 s
// later, as a user's click would. It writes "owned" and a line feed to standard output
// once the name is its own, and ends on SIGTERM.
#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <string>

#include <nlohmann/json.hpp>

#include "standins/support/SessionBusStandIn.h"

namespace {

std::string recordPath;
bool click = false;
guint32 lastID = 0;

const char* introspection =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
    "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
    "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
    "</interface></node>";

void record(const nlohmann::json& line) {
    const std::string text = line.dump() + "\n";
    const int fd = ::open(recordPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    [[maybe_unused]] auto written = ::write(fd, text.data(), text.size());
    ::close(fd);
}

void onCall(GDBusConnection* connection, const gchar*, const gchar*, const gchar*, const gchar* method,
            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    const std::string name = method;
    if (name == "GetCapabilities") {
        const gchar* capabilities[] = {"actions", "body", nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
        return;
    }
    if (name == "GetServerInformation") {
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(ssss)", "velko-stand-in", "velko", "1", "1.2"));
        return;
    }
    if (name != "Notify") {
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    const gchar* application = nullptr;
    guint32 replaces = 0;
    const gchar* icon = nullptr;
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    GVariantIter* actions = nullptr;
    GVariantIter* hints = nullptr;
    gint32 timeout = 0;
    g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &application, &replaces, &icon, &summary, &body, &actions, &hints,
                  &timeout);
    nlohmann::json line = {{"application", application}, {"summary", summary}, {"body", body}};
    line["actions"] = nlohmann::json::array();
    const gchar* action = nullptr;
    while (g_variant_iter_next(actions, "&s", &action)) line["actions"].push_back(action);
    line["hints"] = nlohmann::json::object();
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(hints, "{&sv}", &key, &value)) {
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
            line["hints"][key] = g_variant_get_string(value, nullptr);
        g_variant_unref(value);
    }
    g_variant_iter_free(actions);
    g_variant_iter_free(hints);
    const guint32 id = ++lastID;
    line["id"] = id;
    record(line);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    if (click) {
        // A little later, as a user's click comes after the notice shows.
        struct Click {
            GDBusConnection* connection;
            guint32 id;
        };
        g_timeout_add(
            100,
            [](gpointer data) -> gboolean {
                auto* click = static_cast<Click*>(data);
                g_dbus_connection_emit_signal(click->connection, nullptr, "/org/freedesktop/Notifications",
                                              "org.freedesktop.Notifications", "ActionInvoked",
                                              g_variant_new("(us)", click->id, "default"), nullptr);
                delete click;
                return G_SOURCE_REMOVE;
            },
            new Click{connection, id});
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    recordPath = argv[1];
    click = argc > 2 && std::string(argv[2]) == "--click";
    return velko_standins::serveOnSessionBus("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                             introspection, onCall);
}
