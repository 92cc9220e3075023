/*
 * Asks the desktop's file manager, in one blocking call over the session bus, to show a file. The
 * path becomes a file URI first, and a failure at any stage comes back as text.
 */
#include "platform/FileManager.h"

#include <gio/gio.h>

namespace platform {

namespace {

// Copies the message before g_clear_error frees it and sets the caller's pointer to null.
std::string taken(GError*& error, const char* fallback) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : fallback;
    g_clear_error(&error);
    return text;
}

}  // namespace

std::optional<std::string> revealInFileManager(const std::filesystem::path& absolute, std::chrono::milliseconds limit) {
    if (!absolute.is_absolute()) return std::string("the path is not absolute");
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, &error);
    if (uri == nullptr) return taken(error, "the path has no file URI");
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        g_free(uri);
        return taken(error, "no session bus");
    }
    const gchar* uris[] = {uri, nullptr};
    // "^as" reads the null-terminated array as a list of strings, and the last "s" is an empty
    // startup id. The call consumes the floating variant, so it is not released here.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), G_VARIANT_TYPE("()"), G_DBUS_CALL_FLAGS_NONE,
        static_cast<gint>(limit.count()), nullptr, &error);
    g_free(uri);
    g_object_unref(bus);
    if (reply == nullptr) return taken(error, "the file manager did not answer");
    g_variant_unref(reply);
    return std::nullopt;
}

}  // namespace platform
