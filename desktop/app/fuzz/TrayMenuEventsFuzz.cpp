// The tray item's methods with arbitrary arguments, as any client of the
// session bus may send them: the item and its menu are exported on one end
// of a real GDBus peer-to-peer connection (a socket pair, no bus daemon) and
// called from the other. The first byte picks the method and the signature
// its arguments are decoded as (sometimes another method's, which the bus
// must refuse); the rest is the argument tuple in GVariant's serialised form.
// Every call is answered or refused, and the item's handlers run only with
// the ids and events it knows.
#include <gio/gio.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "desktop/app/StatusNotifierItem.h"

namespace {

struct Method {
    const char* path;
    const char* interface;
    const char* name;
    const char* signature;
};

constexpr Method methods[] = {
    {wrenfield::tray::item_path, "org.kde.StatusNotifierItem", "Activate", "(ii)"},
    {wrenfield::tray::item_path, "org.kde.StatusNotifierItem", "ContextMenu", "(ii)"},
    {wrenfield::tray::item_path, "org.kde.StatusNotifierItem", "SecondaryActivate", "(ii)"},
    {wrenfield::tray::item_path, "org.kde.StatusNotifierItem", "Scroll", "(is)"},
    {wrenfield::tray::menu_path, "com.canonical.dbusmenu", "GetLayout", "(iias)"},
    {wrenfield::tray::menu_path, "com.canonical.dbusmenu", "GetGroupProperties", "(aias)"},
    {wrenfield::tray::menu_path, "com.canonical.dbusmenu", "GetProperty", "(is)"},
    {wrenfield::tray::menu_path, "com.canonical.dbusmenu", "Event", "(isvu)"},
    {wrenfield::tray::menu_path, "com.canonical.dbusmenu", "EventGroup", "(a(isvu))"},
    {wrenfield::tray::menu_path, "com.canonical.dbusmenu", "AboutToShow", "(i)"},
    {wrenfield::tray::menu_path, "com.canonical.dbusmenu", "AboutToShowGroup", "(ai)"},
    {wrenfield::tray::menu_path, "com.canonical.dbusmenu", "Unknown", "(i)"},
    {wrenfield::tray::item_path, "org.freedesktop.DBus.Properties", "Get", "(ss)"},
    {wrenfield::tray::menu_path, "org.freedesktop.DBus.Properties", "GetAll", "(s)"},
    {wrenfield::tray::item_path, "org.freedesktop.DBus.Properties", "Set", "(ssv)"},
};
constexpr std::size_t methodCount = sizeof methods / sizeof methods[0];

struct World {
    GDBusConnection* service = nullptr;
    GDBusConnection* client = nullptr;
    wrenfield::tray::StatusNotifierItem* item = nullptr;
};

GDBusConnection* connect(int fd, GDBusConnectionFlags flags, const char* guid) {
    GError* error = nullptr;
    GSocket* socket = g_socket_new_from_fd(fd, &error);
    if (socket == nullptr) std::abort();
    GSocketConnection* stream = g_socket_connection_factory_create_connection(socket);
    GDBusConnection* connection =
        g_dbus_connection_new_sync(G_IO_STREAM(stream), guid, flags, nullptr, nullptr, &error);
    if (connection == nullptr) std::abort();
    g_object_unref(stream);
    g_object_unref(socket);
    return connection;
}

World& world() {
    static World* made = [] {
        auto* w = new World();
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
        // Both ends authenticate at once.
        gchar* guid = g_dbus_generate_guid();
        std::thread server([&] { w->service = connect(pair[0], G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_SERVER, guid); });
        w->client = connect(pair[1], G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr);
        server.join();
        g_free(guid);
        wrenfield::tray::StatusNotifierItem::Handlers handlers;
        handlers.activate = [](int, int) {};
        handlers.context_menu = [](int, int) {};
        handlers.secondary_activate = [] {};
        handlers.menu_chosen = [](std::string_view id) {
            // Only an entry the menu has may be chosen.
            if (id.empty()) std::abort();
        };
        w->item = new wrenfield::tray::StatusNotifierItem(std::move(handlers), "/nonexistent");
        if (w->item->export_on(w->service)) std::abort();
        return w;
    }();
    return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    World& w = world();
    const Method& method = methods[data[0] % methodCount];
    // Now and then the arguments of another method, which the bus refuses.
    const Method& shape = (data[0] / methodCount) % 4 == 3 ? methods[(data[0] / 7) % methodCount] : method;
    GBytes* bytes = g_bytes_new(data + 1, size - 1);
    GVariant* raw = g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE(shape.signature), bytes, FALSE));
    g_bytes_unref(bytes);
    GVariant* arguments = g_variant_take_ref(g_variant_get_normal_form(raw));
    g_variant_unref(raw);

    bool done = false;
    g_dbus_connection_call(
        w.client, nullptr, method.path, method.interface, method.name, arguments, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer flag) {
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (reply != nullptr) g_variant_unref(reply);
            g_clear_error(&error);
            *static_cast<bool*>(flag) = true;
        },
        &done);
    g_variant_unref(arguments);
    while (!done) g_main_context_iteration(nullptr, TRUE);
    // Anything the item scheduled for later (an idle unwatch) runs now.
    while (g_main_context_iteration(nullptr, FALSE)) {}
    return 0;
}
