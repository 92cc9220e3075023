/*
 * Asks for a reboot over D-Bus, first through the desktop's session manager and, only where none
 * answers, through logind. The session managers are tried in table order, and the first that takes
 * the call or fails it settles the outcome; an absent one passes the turn on. On the logind path
 * the blocking shutdown locks are listed before the caller's confirmation runs, and the reboot
 * call goes out only after a yes with no lock held. Calls are synchronous, so the calling thread
 * waits for each reply, and each path opens a connection of its own that closes when the path
 * ends.
 */
#include "platform/SystemReboot.h"

#include <gio/gio.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>

namespace platform {
namespace {

// The limit holds for each call, not for the whole request. A call that runs out of time is
// reported outside the D-Bus error domain, so it counts as failed and not as absent.
constexpr int callTimeoutMs = 120'000;
// Counted in bytes, before the ellipsis that a shortened text gains.
constexpr std::size_t textLimit = 200;
constexpr std::uint64_t rootChecksInhibitors = 1;  // SD_LOGIND_ROOT_CHECK_INHIBITORS

struct SessionManager {
    const char* name;
    const char* path;
    const char* interface;
    const char* method;
    // The call's arguments, made afresh for each call (a floating value).
    GVariant* (*arguments)();
};

// KDE's logout: ShutdownConfirmYes (its dialog), ShutdownTypeReboot,
// ShutdownModeInteractive.
GVariant* ksmserverReboot() { return g_variant_new("(iii)", 1, 1, 3); }

const SessionManager sessionManagers[] = {
    {"org.gnome.SessionManager", "/org/gnome/SessionManager", "org.gnome.SessionManager", "Reboot", nullptr},
    {"org.kde.LogoutPrompt", "/LogoutPrompt", "org.kde.LogoutPrompt", "promptReboot", nullptr},
    {"org.kde.ksmserver", "/KSMServer", "org.kde.KSMServerInterface", "logout", ksmserverReboot},
};

// Owns one private connection, so closing it disturbs no other user of the bus in this process.
// Copying is barred because two owners would close and release it twice.
struct Connection {
    GDBusConnection* bus = nullptr;
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        if (bus == nullptr) return;
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
};

// A private connection to the address, or none.
void connect(Connection& connection, const std::string& address) {
    if (address.empty()) return;
    // On failure this returns null and the error is dropped; callers test bus, and the destructor
    // then has nothing to close.
    connection.bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

std::string sessionAddress() {
    if (const char* named = std::getenv("DBUS_SESSION_BUS_ADDRESS"); named != nullptr && *named != '\0') return named;
    // Never autolaunch a bus: without one there is no session to ask.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
        const auto socket = std::filesystem::path(runtime) / "bus";
        std::error_code error;
        if (std::filesystem::is_socket(socket, error)) return "unix:path=" + socket.string();
    }
    return {};
}

std::string systemAddress() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    std::string text = address != nullptr ? address : "";
    g_free(address);
    return text;
}

// Whether the error says that nobody there serves the call, so that the
// next one may be asked.
bool absent(const GError* error) {
    // An error of another domain, or a refusal such as access denied, means that someone may be
    // there, so it must not pass the request on to the next service.
    if (error == nullptr || error->domain != G_DBUS_ERROR) return false;
    switch (error->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_UNKNOWN_METHOD:
        case G_DBUS_ERROR_UNKNOWN_OBJECT:
        case G_DBUS_ERROR_UNKNOWN_INTERFACE:
            return true;
        default:
            return false;
    }
}

// Taken means that the call returned without an error, not that the machine is going down.
enum class Answer { taken, absent, failed };

Answer call(GDBusConnection* bus, const char* name, const char* path, const char* interface, const char* method,
            GVariant* arguments, GVariant** reply = nullptr) {
    GError* error = nullptr;
    // Without auto-start, a manager that is not running answers as absent instead of being
    // launched by the question. Interactive authorization lets the service ask the user for
    // permission while this call waits. A floating arguments value is consumed here, so callers do
    // not release it.
    GVariant* result =
        g_dbus_connection_call_sync(bus, name, path, interface, method, arguments, nullptr,
                                    static_cast<GDBusCallFlags>(G_DBUS_CALL_FLAGS_NO_AUTO_START |
                                                                G_DBUS_CALL_FLAGS_ALLOW_INTERACTIVE_AUTHORIZATION),
                                    callTimeoutMs, nullptr, &error);
    if (result == nullptr) {
        const Answer answer = absent(error) ? Answer::absent : Answer::failed;
        g_clear_error(&error);
        return answer;
    }
    // With a reply pointer, ownership of the result passes to the caller, who must unref it; on
    // any other answer the pointer is left untouched.
    if (reply != nullptr) {
        *reply = result;
    } else {
        g_variant_unref(result);
    }
    return Answer::taken;
}

// Empty means that no session bus or no listed manager was there, which is the only case that lets
// the caller go on to logind.
std::optional<RebootOutcome> askSession() {
    Connection session;
    connect(session, sessionAddress());
    if (session.bus == nullptr) return std::nullopt;
    for (const auto& manager : sessionManagers) {
        GVariant* arguments = manager.arguments != nullptr ? manager.arguments() : nullptr;
        switch (call(session.bus, manager.name, manager.path, manager.interface, manager.method, arguments)) {
            case Answer::taken:
                return RebootOutcome::sessionAsked;
            // Stopping here keeps a manager that is present but refused from being bypassed by the
            // next one or by logind.
            case Answer::failed:
                return RebootOutcome::failed;
            case Answer::absent:
                break;
        }
    }
    return std::nullopt;
}

std::string bounded(const char* text) {
    std::string value = text != nullptr ? text : "";
    if (value.size() <= textLimit) return value;
    // Cut at a character's start, so the text stays UTF-8.
    std::size_t end = textLimit;
    while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) --end;
    // If a three-byte character fills bytes 198 to 200, the cut moves back from 200 to 198 and
    // drops it whole.
    return value.substr(0, end) + "…";
}

// The programs that hold a blocking shutdown lock; nothing when logind
// cannot be asked.
std::optional<std::vector<RebootBlocker>> blockers(GDBusConnection* bus) {
    GVariant* reply = nullptr;
    if (call(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
             "ListInhibitors", nullptr, &reply) != Answer::taken)
        return std::nullopt;
    std::vector<RebootBlocker> found;
    // The type is checked first because g_variant_get requires a value that matches its format. A
    // reply of another shape gives nothing rather than an empty list, which would read as no locks
    // held.
    if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(a(ssssuu))"))) {
        GVariantIter* entries = nullptr;
        g_variant_get(reply, "(a(ssssuu))", &entries);
        const char* what = nullptr;
        const char* who = nullptr;
        const char* why = nullptr;
        const char* mode = nullptr;
        guint32 uid = 0;
        guint32 pid = 0;
        // The & formats lend pointers into the reply, so the texts are copied into the list before
        // the reply is released.
        while (g_variant_iter_next(entries, "(&s&s&s&suu)", &what, &who, &why, &mode, &uid, &pid)) {
            if (g_strcmp0(mode, "block") != 0) continue;
            // The field holds several kinds joined by colons, such as "shutdown:sleep"; splitting
            // it matches whole kinds only.
            gchar** kinds = g_strsplit(what, ":", -1);
            const bool shutdown = g_strv_contains(kinds, "shutdown");
            g_strfreev(kinds);
            if (shutdown) found.push_back({bounded(who), bounded(why)});
        }
        g_variant_iter_free(entries);
    } else {
        g_variant_unref(reply);
        return std::nullopt;
    }
    g_variant_unref(reply);
    return found;
}

RebootOutcome askLogind(const RebootConfirmation& confirm) {
    Connection system;
    connect(system, systemAddress());
    if (system.bus == nullptr) return RebootOutcome::failed;
    const auto held = blockers(system.bus);
    if (!held) return RebootOutcome::failed;
    // The confirmation runs with an empty list too, and sees the locks even though a held one
    // declines the reboot whatever it returns. A missing callback counts as no.
    const bool yes = confirm && confirm(*held);
    if (!yes || !held->empty()) return RebootOutcome::declined;
    const char* name = "org.freedesktop.login1";
    const char* path = "/org/freedesktop/login1";
    const char* interface = "org.freedesktop.login1.Manager";
    // The format t reads a 64-bit argument from a variadic call, hence the cast.
    Answer answer = call(system.bus, name, path, interface, "RebootWithFlags",
                         g_variant_new("(t)", static_cast<guint64>(rootChecksInhibitors)));
    // A logind older than the flags: its Reboot honours inhibitors for
    // everyone but root, who never runs the app.
    if (answer == Answer::absent)
        answer = call(system.bus, name, path, interface, "Reboot", g_variant_new("(b)", TRUE));
    return answer == Answer::taken ? RebootOutcome::logindAsked : RebootOutcome::failed;
}

}  // namespace

RebootOutcome requestReboot(const RebootConfirmation& confirm) {
    // A failed session request is returned as it is; the confirmation callback is used only when
    // this result is empty.
    if (auto asked = askSession()) return *asked;
    return askLogind(confirm);
}

}  // namespace platform
