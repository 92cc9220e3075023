// A logind for tests, on the bus of DBUS_SYSTEM_BUS_ADDRESS: it owns
// org.freedesktop.login1 and serves what the workspace notifications read:
// the manager's GetSession (any id answers the one session) and its
// PrepareForSleep signal, and the session's Active property with its
// PropertiesChanged announcement; and what a restart asks: ListInhibitors,
// Reboot(b interactive) and RebootWithFlags(t flags), which only record the
// call. The test drives it through its own interface on the same object,
// com.velkovpn.StandIn.Logind:
// - Sleep(b start): emits PrepareForSleep(start);
// - SetActive(b active, b invalidate): changes Active and announces it,
//   with the value or (invalidate) only as invalidated;
// - SetIdle(b idle, t sinceMonotonic): sets the session's IdleHint and its
//   IdleSinceHintMonotonic (microseconds on CLOCK_MONOTONIC, as logind
//   keeps it) and IdleSinceHint (the same instant on the wall clock);
// - AddInhibitor(s what, s who, s why, s mode): one more entry that
//   ListInhibitors answers (uid 1000, pid 1);
// - SetOld(b old): an older logind, which has no RebootWithFlags;
// - Calls() -> as: the restart calls so far, as "Reboot true" and
//   "RebootWithFlags 1".
// Each restart call is also written on standard output, for the demo's log.
// It ends on SIGTERM or when it loses the name.
#include <gio/gio.h>
#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

namespace {

// The globals here need no lock: GDBus and GLib run the callbacks below from the default main
// context, which main iterates on its one thread.
GMainLoop* loop = nullptr;
// Null until onBus sets it, which happens before an object is registered, so the method handlers
// can emit signals on it without a check.
GDBusConnection* bus = nullptr;
bool active = true;
bool idle = false;
// Zero stands for no idle time, and then the wall clock value is zero too.
guint64 idleSinceMonotonic = 0;
guint64 idleSinceRealtime = 0;
bool old = false;
std::vector<std::tuple<std::string, std::string, std::string, std::string>> inhibitors;
std::vector<std::string> calls;

constexpr const char* managerPath = "/org/freedesktop/login1";
constexpr const char* sessionPath = "/org/freedesktop/login1/session/_31";

// GDBus checks calls against this text before onManagerCall runs: an undeclared method or wrong
// argument types are refused there, so the handler can unpack with fixed formats. A new method
// needs both an entry here and a branch there, and a changed signature must change in both.
const char* managerXml =
    "<node><interface name='org.freedesktop.login1.Manager'>"
    "<method name='GetSession'><arg type='s' name='id' direction='in'/>"
    "<arg type='o' name='path' direction='out'/></method>"
    "<method name='ListInhibitors'><arg type='a(ssssuu)' name='inhibitors' direction='out'/></method>"
    "<method name='Reboot'><arg type='b' name='interactive' direction='in'/></method>"
    "<method name='RebootWithFlags'><arg type='t' name='flags' direction='in'/></method>"
    "<signal name='PrepareForSleep'><arg type='b' name='start'/></signal>"
    "</interface>"
    "<interface name='com.velkovpn.StandIn.Logind'>"
    "<method name='Sleep'><arg type='b' name='start' direction='in'/></method>"
    "<method name='SetActive'><arg type='b' name='active' direction='in'/>"
    "<arg type='b' name='invalidate' direction='in'/></method>"
    "<method name='SetIdle'><arg type='b' name='idle' direction='in'/>"
    "<arg type='t' name='sinceMonotonic' direction='in'/></method>"
    "<method name='AddInhibitor'><arg type='s' name='what' direction='in'/><arg type='s' name='who' direction='in'/>"
    "<arg type='s' name='why' direction='in'/><arg type='s' name='mode' direction='in'/></method>"
    "<method name='SetOld'><arg type='b' name='old' direction='in'/></method>"
    "<method name='Calls'><arg type='as' name='calls' direction='out'/></method>"
    "</interface></node>";

const char* sessionXml =
    "<node><interface name='org.freedesktop.login1.Session'>"
    "<property name='Active' type='b' access='read'/>"
    "<property name='IdleHint' type='b' access='read'/>"
    "<property name='IdleSinceHint' type='t' access='read'/>"
    "<property name='IdleSinceHintMonotonic' type='t' access='read'/>"
    "</interface></node>";

// The flush matters when standard output is a pipe or a file, where the line would otherwise wait
// in the buffer. Printing comes first because the string is moved away afterwards.
void record(std::string call) {
    std::printf("logind stand-in: %s (recorded; nothing restarts)\n", call.c_str());
    std::fflush(stdout);
    calls.push_back(std::move(call));
}

// Sends the current value of the global, so the caller must set it first. With active true, the
// signal carries {"Active": true} and an empty list; with invalidate it carries an empty
// dictionary and ["Active"], and a listener has to read the property again.
void announceActive(bool invalidate) {
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    GVariantBuilder invalidated;
    g_variant_builder_init(&invalidated, G_VARIANT_TYPE("as"));
    if (invalidate) {
        g_variant_builder_add(&invalidated, "s", "Active");
    } else {
        g_variant_builder_add(&changed, "{sv}", "Active", g_variant_new_boolean(active));
    }
    // Both builders go into the tuple even when one is empty, since the format takes both.
    // g_variant_new ends and clears them, and the emit call takes the floating tuple, so nothing
    // is left to free.
    g_dbus_connection_emit_signal(bus, nullptr, sessionPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                  g_variant_new("(sa{sv}as)", "org.freedesktop.login1.Session", &changed, &invalidated),
                                  nullptr);
}

// Serves both interfaces of the manager object and tells calls apart by method name alone, so a
// name must not appear in both. Each branch has to answer the invocation exactly once: without an
// answer the caller waits until its time-out, and answering gives up the invocation.
void onManagerCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    const std::string name = method;
    if (name == "GetSession") {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", sessionPath));
    } else if (name == "Sleep") {
        // GVariant writes a gboolean, which is as wide as an int; passing the address of a C++
        // bool would overwrite its neighbours.
        gboolean start = FALSE;
        g_variant_get(parameters, "(b)", &start);
        g_dbus_connection_emit_signal(bus, nullptr, managerPath, "org.freedesktop.login1.Manager", "PrepareForSleep",
                                      g_variant_new("(b)", start), nullptr);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "SetActive") {
        gboolean value = FALSE;
        gboolean invalidate = FALSE;
        g_variant_get(parameters, "(bb)", &value, &invalidate);
        // Set before the announcement, which reads the global, and so that a listener reading the
        // property back gets the new value.
        active = value;
        announceActive(invalidate);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "SetIdle") {
        gboolean value = FALSE;
        guint64 since = 0;
        g_variant_get(parameters, "(bt)", &value, &since);
        idle = value;
        idleSinceMonotonic = since;
        // Carries the instant over to the wall clock by its age: with the monotonic clock at
        // 50,000,000 and since at 20,000,000 the age is 30,000,000, so the result is 30 seconds
        // before now. The age is signed, so a since in the future gives a wall time ahead of now.
        const gint64 age = g_get_monotonic_time() - static_cast<gint64>(since);
        idleSinceRealtime = since == 0 ? 0 : static_cast<guint64>(g_get_real_time() - age);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "ListInhibitors") {
        GVariantBuilder entries;
        g_variant_builder_init(&entries, G_VARIANT_TYPE("a(ssssuu)"));
        for (const auto& [what, who, why, mode] : inhibitors) {
            g_variant_builder_add(&entries, "(ssssuu)", what.c_str(), who.c_str(), why.c_str(), mode.c_str(), 1000u,
                                  1u);
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ssssuu))", &entries));
    } else if (name == "Reboot") {
        gboolean interactive = FALSE;
        g_variant_get(parameters, "(b)", &interactive);
        record(std::string("Reboot ") + (interactive ? "true" : "false"));
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "RebootWithFlags" && !old) {
        guint64 flags = 0;
        g_variant_get(parameters, "(t)", &flags);
        record("RebootWithFlags " + std::to_string(flags));
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "AddInhibitor") {
        const char* what = nullptr;
        const char* who = nullptr;
        const char* why = nullptr;
        const char* mode = nullptr;
        // "&s" lends pointers into parameters, so they are not freed; the strings stored in the
        // list are copies that outlive the call.
        g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
        inhibitors.emplace_back(what, who, why, mode);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "SetOld") {
        gboolean value = FALSE;
        g_variant_get(parameters, "(b)", &value);
        old = value;
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "Calls") {
        GVariantBuilder all;
        g_variant_builder_init(&all, G_VARIANT_TYPE("as"));
        // Reading does not clear the list, so a later call returns the earlier entries again,
        // oldest first.
        for (const auto& call : calls) g_variant_builder_add(&all, "s", call.c_str());
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &all));
    } else {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
}

// Reads the globals at the time of the request, so a change by SetActive or SetIdle shows at once.
// A null return must come with the error set, as GDBus passes that error to the caller.
GVariant* onSessionProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                            GError** error, gpointer) {
    if (g_strcmp0(property, "Active") == 0) return g_variant_new_boolean(active);
    if (g_strcmp0(property, "IdleHint") == 0) return g_variant_new_boolean(idle);
    if (g_strcmp0(property, "IdleSinceHint") == 0) return g_variant_new_uint64(idleSinceRealtime);
    if (g_strcmp0(property, "IdleSinceHintMonotonic") == 0) return g_variant_new_uint64(idleSinceMonotonic);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
}

const GDBusInterfaceVTable managerTable = {onManagerCall, nullptr, nullptr, {}};
const GDBusInterfaceVTable sessionTable = {nullptr, onSessionProperty, nullptr, {}};

// Runs once the bus is connected but before the name is requested, so the objects are already in
// place when a client finds the name.
void onBus(GDBusConnection* connection, const gchar*, gpointer) {
    bus = connection;
    GDBusNodeInfo* manager = g_dbus_node_info_new_for_xml(managerXml, nullptr);
    // A registration covers one interface, so the two of the manager are registered separately on
    // the same path.
    for (int i = 0; manager->interfaces[i] != nullptr; ++i) {
        g_dbus_connection_register_object(connection, managerPath, manager->interfaces[i], &managerTable, nullptr,
                                          nullptr, nullptr);
    }
    // Each registration holds its own reference to its interface description, so the parsed node
    // can go.
    g_dbus_node_info_unref(manager);
    GDBusNodeInfo* session = g_dbus_node_info_new_for_xml(sessionXml, nullptr);
    g_dbus_connection_register_object(connection, sessionPath, session->interfaces[0], &sessionTable, nullptr, nullptr,
                                      nullptr);
    g_dbus_node_info_unref(session);
}

// Also called when the bus cannot be reached or the name already has an owner, so the program then
// ends instead of waiting.
void onLost(GDBusConnection*, const gchar*, gpointer) { g_main_loop_quit(loop); }

}  // namespace

int main() {
    loop = g_main_loop_new(nullptr, FALSE);
    // GLib runs this function from the main loop and not inside the signal handler, so it may call
    // g_main_loop_quit.
    g_unix_signal_add(
        SIGTERM,
        [](gpointer) -> gboolean {
            g_main_loop_quit(loop);
            return G_SOURCE_REMOVE;
        },
        nullptr);
    // Only starts the work: connecting and claiming the name go on once the loop runs. Without the
    // do-not-queue flag a second instance would wait in line for the name.
    g_bus_own_name(G_BUS_TYPE_SYSTEM, "org.freedesktop.login1", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, onBus, nullptr,
                   onLost, nullptr, nullptr);
    g_main_loop_run(loop);
    return 0;
}
