// A desktop file manager for the reveal's tests, on the bus of
// DBUS_SESSION_BUS_ADDRESS: it owns org.freedesktop.FileManager1 and writes
// each ShowItems call as one JSON line {"uris":[...],"startup":"..."} to the
// file named by its first argument. With "--refuse" as its second argument
// it answers every call with an error instead. It writes "owned" and a line
// feed to standard output once the name is its own, and ends on SIGTERM.
#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "standins/support/SessionBusStandIn.h"

namespace {

std::string record_path;
bool refuse = false;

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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    record_path = argv[1];
    refuse = argc > 2 && std::string(argv[2]) == "--refuse";
    return velko_standins::serveOnSessionBus("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                             introspection, on_call);
}
