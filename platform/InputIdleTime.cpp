/*
 * Finds the idle time from two sources in turn. The X screen-saver extension is asked first, and
 * any number it gives ends the search, 0 included. Otherwise a private system bus connection is
 * opened, logind names the session, and its idle hint and the matching time stamp are read. Each
 * failure on the logind path ends as 0 rather than as an error. The bus helpers hand out GVariant
 * references that their caller must release.
 */
#include "platform/InputIdleTime.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <gio/gio.h>

#include <cstdlib>
#include <optional>

namespace platform {
namespace {

// Limits a single method call, not the whole query: one query makes up to four (GetSession,
// IdleHint and two time stamps).
constexpr int busTimeoutMs = 1000;

// The X server's idle time, or nothing when no display with the extension
// answers.
std::optional<std::uint64_t> displayIdleSeconds(const std::string& display) {
    // getenv returns null for an unset variable, so the null test below has to come before the
    // dereference.
    const char* name = display.empty() ? std::getenv("DISPLAY") : display.c_str();
    if (name == nullptr || *name == '\0') return std::nullopt;
    Display* connection = XOpenDisplay(name);
    if (connection == nullptr) return std::nullopt;
    std::optional<std::uint64_t> seconds;
    int eventBase = 0;
    int errorBase = 0;
    if (XScreenSaverQueryExtension(connection, &eventBase, &errorBase)) {
        if (XScreenSaverInfo* info = XScreenSaverAllocInfo()) {
            // The extension counts in milliseconds, so 61999 becomes 61. If the query fails,
            // `seconds` stays empty and the caller goes on to logind.
            if (XScreenSaverQueryInfo(connection, DefaultRootWindow(connection), info)) seconds = info->idle / 1000;
            XFree(info);
        }
    }
    XCloseDisplay(connection);
    return seconds;
}

// Returns a reference the caller must release, or null on any error, whose cause is dropped. A
// reply that does not have the shape of `replyType` is an error too, so callers unpack without
// checking.
GVariant* call(GDBusConnection* bus, const char* path, const char* interface, const char* method, GVariant* parameters,
               const char* replyType) {
    return g_dbus_connection_call_sync(bus, "org.freedesktop.login1", path, interface, method, parameters,
                                       G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NO_AUTO_START, busTimeoutMs,
                                       nullptr, nullptr);
}

// One property of the session, or null.
GVariant* sessionProperty(GDBusConnection* bus, const char* session, const char* name) {
    GVariant* reply = call(bus, session, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.freedesktop.login1.Session", name), "(v)");
    if (reply == nullptr) return nullptr;
    GVariant* value = nullptr;
    // Get wraps the value in a variant. Unpacking takes a new reference to the inner value, so it
    // outlives the reply released next.
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
}

std::optional<std::uint64_t> unsignedProperty(GDBusConnection* bus, const char* session, const char* name) {
    GVariant* value = sessionProperty(bus, session, name);
    if (value == nullptr) return std::nullopt;
    std::optional<std::uint64_t> number;
    // The reply type "(v)" says nothing about what the variant holds, so the type is checked
    // before the typed getter runs.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT64)) number = g_variant_get_uint64(value);
    g_variant_unref(value);
    return number;
}

// Microseconds from `since` to `now` in whole seconds; 0 for a time ahead.
std::uint64_t secondsBetween(std::uint64_t since, std::int64_t now) {
    // The sign is tested before the cast, which would turn a negative `now` into a huge number.
    // The second test keeps the unsigned subtraction from wrapping. With since 5000000 and now
    // 7900000 the result is 2.
    if (now <= 0 || since >= static_cast<std::uint64_t>(now)) return 0;
    return (static_cast<std::uint64_t>(now) - since) / 1'000'000;
}

std::uint64_t sessionIdleSeconds(GDBusConnection* bus) {
    GVariant* found = call(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "GetSession",
                           g_variant_new("(s)", "auto"), "(o)");
    if (found == nullptr) return 0;
    const gchar* path = nullptr;
    g_variant_get(found, "(&o)", &path);
    // "&o" only borrows the string inside `found`, so it is copied before `found` is released.
    std::string session = path;
    g_variant_unref(found);

    GVariant* hint = sessionProperty(bus, session.c_str(), "IdleHint");
    if (hint == nullptr) return 0;
    const bool idle = g_variant_is_of_type(hint, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(hint);
    g_variant_unref(hint);
    // The time stamps tell when the hint last changed, in either direction. Without this return,
    // an active session would count as idle since the moment it became active.
    if (!idle) return 0;
    // The monotonic instant does not move with the wall clock; logind keeps
    // both, and an older one may lack it.
    if (auto since = unsignedProperty(bus, session.c_str(), "IdleSinceHintMonotonic"); since && *since != 0)
        return secondsBetween(*since, g_get_monotonic_time());
    // This stamp is wall-clock time, so it is compared with the real-time clock, never the
    // monotonic one. A stamp of 0 counts as not set.
    if (auto since = unsignedProperty(bus, session.c_str(), "IdleSinceHint"); since && *since != 0)
        return secondsBetween(*since, g_get_real_time());
    return 0;
}

std::uint64_t logindIdleSeconds() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    if (address == nullptr) return 0;
    // A connection of this call's own: the process's shared system bus
    // would outlive the call, and a test's bus with it.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    if (bus == nullptr) return 0;
    const std::uint64_t seconds = sessionIdleSeconds(bus);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return seconds;
}

}  // namespace

std::uint64_t secondsSinceLastInput(const std::string& display) {
    // Tests whether there is an answer, not whether it is nonzero: an X idle time of 0 is returned
    // here and logind is not asked.
    if (auto seconds = displayIdleSeconds(display)) return *seconds;
    return logindIdleSeconds();
}

}  // namespace platform
