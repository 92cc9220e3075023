// The GLib and GIO entries that velko calls, forwarded to GIO loaded on
// first use, as LazyCurl.cpp does for libcurl: only `velko diagnostics`
// reaches them (it shows the bundle in the file manager over the session
// bus), yet GIO linked at start brings a dozen libraries whose loading is a
// third of every other run of the tool. An entry the tool starts to call
// must be added here, or GIO is loaded at start again (a test of the tool
// watches for that).
//
// Without a loadable GIO the calls fail as they fail without a session bus:
// no URI, no connection, no reply, and no GError (callers fall back to
// their own text).
#include <gio/gio.h>

#include <cstdarg>

#include "platform/SharedLibrary.h"

namespace {

struct Entries {
    GDBusConnection* (*bus_get_sync)(GBusType, GCancellable*, GError**) = nullptr;
    GVariant* (*dbus_connection_call_sync)(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                           GVariant*, const GVariantType*, GDBusCallFlags, gint, GCancellable*,
                                           GError**) = nullptr;
    void (*object_unref)(gpointer) = nullptr;
    void (*clear_error)(GError**) = nullptr;
    gchar* (*filename_to_uri)(const gchar*, const gchar*, GError**) = nullptr;
    void (*free)(gpointer) = nullptr;
    GVariant* (*variant_new_va)(const gchar*, const gchar**, va_list*) = nullptr;
    const GVariantType* (*variant_type_checked)(const gchar*) = nullptr;
    void (*variant_unref)(GVariant*) = nullptr;
};

const Entries& entries() {
    static const Entries loaded = [] {
        Entries found;
        // GIO's own dependencies (GObject, GLib) answer through its handle.
        const platform::SharedLibrary library("libgio-2.0.so.0");
        library.bind(found.bus_get_sync, "g_bus_get_sync");
        library.bind(found.dbus_connection_call_sync, "g_dbus_connection_call_sync");
        library.bind(found.object_unref, "g_object_unref");
        library.bind(found.clear_error, "g_clear_error");
        library.bind(found.filename_to_uri, "g_filename_to_uri");
        library.bind(found.free, "g_free");
        library.bind(found.variant_new_va, "g_variant_new_va");
        library.bind(found.variant_type_checked, "g_variant_type_checked_");
        library.bind(found.variant_unref, "g_variant_unref");
        return found;
    }();
    return loaded;
}

}  // namespace

extern "C" {

GDBusConnection* g_bus_get_sync(GBusType type, GCancellable* cancellable, GError** error) {
    auto* real = entries().bus_get_sync;
    return real ? real(type, cancellable, error) : nullptr;
}

GVariant* g_dbus_connection_call_sync(GDBusConnection* connection, const gchar* name, const gchar* path,
                                      const gchar* interface, const gchar* method, GVariant* parameters,
                                      const GVariantType* reply, GDBusCallFlags flags, gint timeout,
                                      GCancellable* cancellable, GError** error) {
    auto* real = entries().dbus_connection_call_sync;
    if (!real || !connection) return nullptr;
    return real(connection, name, path, interface, method, parameters, reply, flags, timeout, cancellable, error);
}

void g_object_unref(gpointer object) {
    if (auto* real = entries().object_unref; real && object) real(object);
}

void g_clear_error(GError** error) {
    if (auto* real = entries().clear_error; real && error) real(error);
}

gchar* g_filename_to_uri(const gchar* filename, const gchar* hostname, GError** error) {
    auto* real = entries().filename_to_uri;
    return real ? real(filename, hostname, error) : nullptr;
}

void g_free(gpointer memory) {
    if (auto* real = entries().free; real && memory) real(memory);
}

GVariant* g_variant_new(const gchar* format, ...) {
    auto* real = entries().variant_new_va;
    if (!real) return nullptr;
    va_list arguments;
    va_start(arguments, format);
    GVariant* value = real(format, nullptr, &arguments);
    va_end(arguments);
    return value;
}

const GVariantType* g_variant_type_checked_(const gchar* text) {
    auto* real = entries().variant_type_checked;
    return real ? real(text) : reinterpret_cast<const GVariantType*>(text);
}

void g_variant_unref(GVariant* value) {
    if (auto* real = entries().variant_unref; real && value) real(value);
}

}  // extern "C"
