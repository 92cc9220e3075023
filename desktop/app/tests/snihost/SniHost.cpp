// A StatusNotifierWatcher and host for the app's tests, on the bus of
// DBUS_SESSION_BUS_ADDRESS. It owns org.kde.StatusNotifierWatcher, takes
// item registrations, reads each item's properties and menu as a panel
// would, follows their change signals, and writes what it sees as JSON lines
// to the file named by its one argument:
//   {"event":"owned"}                                  the watcher name is ours
//   {"event":"registered","service","sender","busName","path"}
//   {"event":"item","properties":{...}}                after every change signal
//   {"event":"menu","items":[{"id","label","enabled","type"}]}
// A test drives it as the host through com.velkovpn.test.SniHost at /SniHost:
// Activate(ii), ContextMenu(ii), SecondaryActivate(ii), OpenMenu() (the
// "opened" event), CloseMenu() ("closed") and Click(i) ("clicked").
#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace {

using nlohmann::json;

std::string log_path;
GDBusConnection* bus = nullptr;
// Empty until the first registration. on_call refuses the driving methods while it is empty, and
// on_get then lists no items.
std::string item_name;
std::string item_path = "/StatusNotifierItem";
// Filled by read_item from the item's Menu property. While it is empty, read_menu returns without
// a call.
std::string menu_path;

// Opens, appends and closes for every line, so a test can read the file while the host runs.
// dump() without indentation escapes newlines inside strings, which keeps one event to one line.
// If the open fails, the line is dropped.
void log(const json& line) {
    const std::string text = line.dump() + "\n";
    const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    [[maybe_unused]] auto written = ::write(fd, text.data(), text.size());
    ::close(fd);
}

// Gives native JSON for the types handled here and falls back to GVariant's text form for others:
// an int32 7 becomes the number 7, a uint32 7 the string "7". The caller keeps its reference to
// the value.
json to_json(GVariant* value) {
    gchar* text = g_variant_print(value, FALSE);
    json out;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
        out = g_variant_get_string(value, nullptr);
    } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
        out = g_variant_get_boolean(value) != FALSE;
    } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) {
        out = g_variant_get_int32(value);
    } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
        out = g_variant_get_string(value, nullptr);
    } else if (g_variant_is_of_type(value, G_VARIANT_TYPE("a(iiay)"))) {
        // Pixmaps are reduced to their size and byte count, which keeps pixel data out of the log.
        // A 22 by 22 image at four bytes a pixel shows "bytes" as 1936.
        json all = json::array();
        GVariantIter iter;
        g_variant_iter_init(&iter, value);
        gint32 w = 0;
        gint32 h = 0;
        GVariant* bytes = nullptr;
        // "@ay" hands out a new reference on each pass, so each one is released in the loop.
        while (g_variant_iter_next(&iter, "(ii@ay)", &w, &h, &bytes)) {
            all.push_back({{"width", w}, {"height", h}, {"bytes", g_variant_n_children(bytes)}});
            g_variant_unref(bytes);
        }
        out = all;
    } else if (g_variant_is_of_type(value, G_VARIANT_TYPE("(sa(iiay)ss)"))) {
        // Index 2 is the first of the two strings after the icon array. "&s" borrows from the
        // value, and the JSON takes its own copy.
        const char* title = nullptr;
        g_variant_get_child(value, 2, "&s", &title);
        out = {{"title", title}};
    } else {
        out = text;
    }
    g_free(text);
    return out;
}

// Blocks for up to 10 seconds, during which the main loop dispatches nothing and arriving signals
// wait. The caller owns the reply. Null means failure, already logged as callFailed. A non-null
// reply_type turns a reply of another shape into an error too.
GVariant* call(const std::string& dest, const std::string& path, const char* interface, const char* method,
               GVariant* parameters, const char* reply_type) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, dest.c_str(), path.c_str(), interface, method, parameters,
                                                  reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (reply == nullptr) {
        log({{"event", "callFailed"}, {"method", method}, {"error", error ? error->message : ""}});
        g_clear_error(&error);
    }
    return reply;
}

// Fetches the properties in one GetAll and, as a side effect, updates menu_path, so it has to run
// before read_menu on a new item. A failed call leaves menu_path as it was.
void read_item() {
    GVariant* reply = call(item_name, item_path, "org.freedesktop.DBus.Properties", "GetAll",
                           g_variant_new("(s)", "org.kde.StatusNotifierItem"), "(a{sv})");
    if (reply == nullptr) return;
    GVariant* all = g_variant_get_child_value(reply, 0);
    json properties = json::object();
    GVariantIter iter;
    g_variant_iter_init(&iter, all);
    const char* key = nullptr;
    GVariant* value = nullptr;
    // The key is borrowed from the dictionary, while the value comes unboxed with its own
    // reference to release.
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
        properties[key] = to_json(value);
        g_variant_unref(value);
    }
    g_variant_unref(all);
    g_variant_unref(reply);
    // to_json turns an object path into a string, so this accepts Menu sent as either type.
    // contains() comes first because operator[] would insert a null entry for a missing key.
    if (properties.contains("Menu") && properties["Menu"].is_string()) menu_path = properties["Menu"];
    log({{"event", "item"}, {"properties", properties}});
}

// Asks for the tree under the root, id 0, with depth -1 for no limit, but logs only the root's
// direct children.
void read_menu() {
    if (menu_path.empty()) return;
    // "^as" takes a null-terminated array, so the lone terminator is an empty list of names, which
    // asks for all properties.
    const char* none[] = {nullptr};
    GVariant* reply = call(item_name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii^as)", 0, -1, none), "(u(ia{sv}av))");
    if (reply == nullptr) return;
    // The reply is (revision, layout) and the layout is (id, properties, children), hence index 1
    // and then index 2.
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    json items = json::array();
    GVariantIter iter;
    g_variant_iter_init(&iter, children);
    GVariant* child = nullptr;
    while (g_variant_iter_next(&iter, "v", &child)) {
        gint32 id = 0;
        GVariant* props = nullptr;
        g_variant_get_child(child, 0, "i", &id);
        props = g_variant_get_child_value(child, 1);
        json item = {{"id", id}};
        const char* text = nullptr;
        gboolean enabled = TRUE;
        // A key is logged only if the item sent it with the expected type, so a test can tell a
        // missing "enabled" from a false one.
        if (g_variant_lookup(props, "label", "&s", &text)) item["label"] = text;
        if (g_variant_lookup(props, "enabled", "b", &enabled)) item["enabled"] = enabled != FALSE;
        if (g_variant_lookup(props, "type", "&s", &text)) item["type"] = text;
        items.push_back(item);
        g_variant_unref(props);
        g_variant_unref(child);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    log({{"event", "menu"}, {"items", items}});
}

// Uses the signal only as a prompt: its arguments are ignored and the whole menu or property set
// is read again, chosen by interface.
void on_item_signal(GDBusConnection*, const char*, const char*, const char* interface, const char* signal, GVariant*,
                    gpointer) {
    log({{"event", "signal"}, {"signal", signal}});
    if (std::string(interface) == "com.canonical.dbusmenu") {
        read_menu();
    } else {
        read_item();
    }
}

void follow(const std::string& name) {
    g_dbus_connection_signal_subscribe(bus, name.c_str(), "org.kde.StatusNotifierItem", nullptr, item_path.c_str(),
                                       nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_item_signal, nullptr, nullptr);
    // No object path is given here, because on_call subscribes before read_item has learned the
    // menu's path.
    g_dbus_connection_signal_subscribe(bus, name.c_str(), "com.canonical.dbusmenu", nullptr, nullptr, nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, on_item_signal, nullptr, nullptr);
}

// The order of the interfaces matters, since main registers them by index. GDBus checks incoming
// calls against these signatures, so on_call can unpack its arguments without checking types.
constexpr const char* watcher_xml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
  <interface name="com.velkovpn.test.SniHost">
    <method name="Activate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="ContextMenu"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="OpenMenu"/>
    <method name="CloseMenu"/>
    <method name="Click"><arg type="i" direction="in"/></method>
  </interface>
</node>)xml";

// Sends an event with a string as its data and 0 as its timestamp. The reply carries nothing of
// use and is released; a failure is logged by call.
void menu_event(gint32 id, const char* name) {
    GVariant* reply = call(item_name, menu_path, "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", id, name, g_variant_new_string(""), 0u), nullptr);
    if (reply != nullptr) g_variant_unref(reply);
}

// Serves both interfaces, told apart by name. Each path answers the invocation exactly once.
void on_call(GDBusConnection*, const char* sender, const char*, const char* interface, const char* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    const std::string m = method;
    if (std::string(interface) == "org.kde.StatusNotifierWatcher") {
        const char* service = nullptr;
        g_variant_get(parameters, "(&s)", &service);
        // Answers before calling back into the item, which may be blocked waiting for this reply
        // and unable to serve GetAll until it arrives.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        if (m != "RegisterStatusNotifierItem") return;
        const std::string s = service;
        // An item may register by path or by bus name. "/Foo" from sender ":1.42" gives the name
        // ":1.42" and the path "/Foo"; "org.example.Item" gives that name and the default path.
        if (!s.empty() && s[0] == '/') {
            item_name = sender;
            item_path = s;
        } else {
            item_name = s;
            item_path = "/StatusNotifierItem";
        }
        log({{"event", "registered"}, {"service", s}, {"sender", sender}, {"busName", item_name}, {"path", item_path}});
        // Subscribing before the first read means a change made during the read still triggers
        // another one.
        follow(item_name);
        read_item();
        read_menu();
        return;
    }
    if (item_name.empty()) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "no item");
        return;
    }
    if (m == "Activate" || m == "ContextMenu" || m == "SecondaryActivate") {
        gint32 x = 0;
        gint32 y = 0;
        g_variant_get(parameters, "(ii)", &x, &y);
        // The item's methods have the same names and arguments, so the call is passed on
        // unchanged.
        GVariant* reply =
            call(item_name, item_path, "org.kde.StatusNotifierItem", method, g_variant_new("(ii)", x, y), nullptr);
        if (reply != nullptr) g_variant_unref(reply);
    } else if (m == "OpenMenu") {
        // AboutToShow lets the item update its menu first. Its boolean answer is ignored, as the
        // layout is read again either way.
        GVariant* reply =
            call(item_name, menu_path, "com.canonical.dbusmenu", "AboutToShow", g_variant_new("(i)", 0), "(b)");
        if (reply != nullptr) g_variant_unref(reply);
        read_menu();
        menu_event(0, "opened");
    } else if (m == "CloseMenu") {
        menu_event(0, "closed");
    } else if (m == "Click") {
        gint32 id = 0;
        g_variant_get(parameters, "(i)", &id);
        menu_event(id, "clicked");
    }
    // Sent after the item has answered or the call has failed. The test gets an empty success in
    // both cases; a failure shows only in the log.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Only the watcher interface declares properties. The item list has at most one entry, because a
// new registration replaces the last. ProtocolVersion takes the final return.
GVariant* on_get(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**, gpointer) {
    const std::string n = name;
    if (n == "RegisteredStatusNotifierItems") {
        GVariantBuilder items;
        g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
        if (!item_name.empty()) g_variant_builder_add(&items, "s", item_name.c_str());
        return g_variant_builder_end(&items);
    }
    if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    return g_variant_new_int32(0);
}

// There is no setter because the declared properties are all read-only.
const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: snihost LOG\n");
        return 2;
    }
    log_path = argv[1];
    GError* error = nullptr;
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        std::fprintf(stderr, "no bus: %s\n", error ? error->message : "");
        return 1;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(watcher_xml, &error);
    if (info == nullptr) return 1;
    // Both objects are exported before the name is requested, so a client that sees the name
    // appear can call them at once.
    g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, nullptr, nullptr,
                                      nullptr);
    g_dbus_connection_register_object(bus, "/SniHost", info->interfaces[1], &vtable, nullptr, nullptr, nullptr);
    // With DO_NOT_QUEUE, a name that is already taken leads to the lost callback and exit code 1
    // instead of a wait. Both callbacks run from the main loop, so "owned" is logged only once it
    // is running.
    g_bus_own_name_on_connection(
        bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const char*, gpointer) {
            log({{"event", "owned"}});
        },
        [](GDBusConnection*, const char*, gpointer) {
            log({{"event", "lost"}});
            std::exit(1);
        },
        nullptr, nullptr);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
}
