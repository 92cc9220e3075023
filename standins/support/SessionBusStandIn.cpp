/*
 * A GLib main loop drives everything here: the bus callbacks and the SIGTERM source run from it
 * and share one Serving record. GLib reports the bus connection before the name, so the object is
 * registered by the time "owned" is printed. SIGTERM or a lost name quits the loop, and only then
 * is the record's content released.
 */
#include "standins/support/SessionBusStandIn.h"

#include <glib-unix.h>

#include <csignal>
#include <cstdio>

namespace velko_standins {

namespace {

// Lives on the stack of serveOnSessionBus and borrows its strings, so it is valid only until that
// function returns.
struct Serving {
    const char* path;
    GDBusNodeInfo* info;
    GDBusInterfaceVTable vtable;
    GMainLoop* loop;
};

void onBus(GDBusConnection* connection, const gchar*, gpointer data) {
    auto* serving = static_cast<Serving*>(data);
    g_dbus_connection_register_object(connection, serving->path, serving->info->interfaces[0], &serving->vtable,
                                      nullptr, nullptr, nullptr);
}

// Flushed at once, since a piped stdout would otherwise hold the line back from a waiting parent.
void onName(GDBusConnection*, const gchar*, gpointer) {
    std::printf("owned\n");
    std::fflush(stdout);
}

void onLost(GDBusConnection*, const gchar*, gpointer data) { g_main_loop_quit(static_cast<Serving*>(data)->loop); }

}  // namespace

int serveOnSessionBus(const char* name, const char* path, const char* introspection,
                      GDBusInterfaceMethodCallFunc onCall) {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(introspection, nullptr);
    if (info == nullptr || info->interfaces == nullptr || info->interfaces[0] == nullptr) g_error("bad introspection");
    Serving serving{path, info, {onCall, nullptr, nullptr, {}}, g_main_loop_new(nullptr, FALSE)};
    g_unix_signal_add(
        SIGTERM,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        serving.loop);
    g_bus_own_name(G_BUS_TYPE_SESSION, name, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, onBus, onName, onLost, &serving,
                   nullptr);
    g_main_loop_run(serving.loop);
    g_main_loop_unref(serving.loop);
    g_dbus_node_info_unref(info);
    return 0;
}

}  // namespace velko_standins
