// A desktop file manager for the reveal's tests, on the bus of
// DBUS_SESSION_BUS_ADDRESS: it owns org.freedesktop.FileManager1 and writes
// each ShowItems call as one JSON line {"uris":[...],"startup":"..."} to the
// file named by its first argument. With "--refuse" as its second argument
// it answers every call with an error instead. It writes "owned" and a line
// feed to standard output once the name is its own, and ends on SIGTERM.
#include <fcntl.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace {

std::string record_path;
bool refuse = false;
GMainLoop* loop = nullptr;

const char* introspection =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
    "<arg type='s' name='startup' direction='in'/></method>"
    "<method name='ShowFolders'><arg type='as' name='uris' direction='in'/>"
    "<arg type='s' name='startup' direction='in'/></method>"
    "</interface></node>";

void record(const nlohmann::json& line) {
    const std::string text = line.dump() + "\n";
    const int fd = ::open(record_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    [[maybe_unused]] auto written = ::write(fd, text.data(), text.size());
    ::close(fd);
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer) {
    nlohmann::json uris = nlohmann::json::array();
    GVariantIter* iter = nullptr;
    const gchar* startup = nullptr;
    g_variant_get(parameters, "(as&s)", &iter, &startup);
    const gchar* uri = nullptr;
    while (g_variant_iter_next(iter, "&s", &uri)) uris.push_back(uri);
    g_variant_iter_free(iter);
    record({{"method", method}, {"uris", uris}, {"startup", startup}});
    if (refuse) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "refused");
        return;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};

void on_bus(GDBusConnection* connection, const gchar*, gpointer) {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(introspection, nullptr);
    g_dbus_connection_register_object(connection, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable,
                                      nullptr, nullptr, nullptr);
    g_dbus_node_info_unref(info);
}

void on_name(GDBusConnection*, const gchar*, gpointer) {
    std::printf("owned\n");
    std::fflush(stdout);
}

void on_lost(GDBusConnection*, const gchar*, gpointer) { g_main_loop_quit(loop); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    record_path = argv[1];
    refuse = argc > 2 && std::string(argv[2]) == "--refuse";
    loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(
        SIGTERM,
        [](gpointer) -> gboolean {
            g_main_loop_quit(loop);
            return G_SOURCE_REMOVE;
        },
        nullptr);
    g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, on_bus,
                   on_name, on_lost, nullptr, nullptr);
    g_main_loop_run(loop);
    return 0;
}
