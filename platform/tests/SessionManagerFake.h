#pragma once
// A desktop session manager for the restart's tests: owns one name on a
// private bus (LogindBus without its stand-in) and serves the one method a
// restart asks of it there, on a thread of its own. It records each call's
// arguments and answers success, or the D-Bus error it was given.
//
// Not thread-safe beyond calls(): one test's thread. Set-up failures throw.
#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/tests/LogindBus.h"

namespace platform::testing {

class SessionManagerFake {
public:
    struct Kind {
        const char* name;
        const char* path;
        const char* interface;
        const char* method;
        const char* inArguments;  // introspection <arg> elements
    };
    static constexpr Kind gnome{"org.gnome.SessionManager", "/org/gnome/SessionManager", "org.gnome.SessionManager",
                                "Reboot", ""};
    static constexpr Kind plasma{"org.kde.LogoutPrompt", "/LogoutPrompt", "org.kde.LogoutPrompt", "promptReboot", ""};
    static constexpr Kind ksmserver{
        "org.kde.ksmserver", "/KSMServer", "org.kde.KSMServerInterface", "logout",
        "<arg type='i' direction='in'/><arg type='i' direction='in'/><arg type='i' direction='in'/>"};

    // error: the D-Bus error name to answer with, or empty for success.
    SessionManagerFake(const std::string& address, Kind kind, std::string error = {})
        : error_(std::move(error)), context_(g_main_context_new()) {
        bus_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (bus_ == nullptr) throw std::runtime_error("the session manager fake cannot reach its bus");
        // The object's calls are dispatched on the thread-default context
        // of the registration: the fake's own.
        g_main_context_push_thread_default(context_);
        const std::string xml = std::string("<node><interface name='") + kind.interface + "'><method name='" +
                                kind.method + "'>" + kind.inArguments + "</method></interface></node>";
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
        static const GDBusInterfaceVTable table = {onCall, nullptr, nullptr, {}};
        object_ =
            g_dbus_connection_register_object(bus_, kind.path, node->interfaces[0], &table, this, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        g_main_context_pop_thread_default(context_);
        GVariant* owned =
            g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "RequestName", g_variant_new("(su)", kind.name, 4u), G_VARIANT_TYPE("(u)"),
                                        G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, nullptr);
        if (owned == nullptr || object_ == 0) throw std::runtime_error("the session manager fake owns no name");
        g_variant_unref(owned);
        loop_ = g_main_loop_new(context_, FALSE);
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(context_);
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
    }
    ~SessionManagerFake() {
        while (!g_main_loop_is_running(loop_)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        g_main_loop_quit(loop_);
        thread_.join();
        g_dbus_connection_unregister_object(bus_, object_);
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    SessionManagerFake(const SessionManagerFake&) = delete;
    SessionManagerFake& operator=(const SessionManagerFake&) = delete;

    // Each call's arguments as GVariant text, "()" for none.
    std::vector<std::string> calls() {
        std::lock_guard guard(lock_);
        return calls_;
    }

private:
    static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                       GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<SessionManagerFake*>(data);
        gchar* text = g_variant_print(parameters, FALSE);
        {
            std::lock_guard guard(self->lock_);
            self->calls_.emplace_back(text);
        }
        g_free(text);
        if (self->error_.empty()) {
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else {
            g_dbus_method_invocation_return_dbus_error(invocation, self->error_.c_str(), "refused");
        }
    }

    std::string error_;
    GMainContext* context_;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    guint object_ = 0;
    std::thread thread_;
    std::mutex lock_;
    std::vector<std::string> calls_;
};

// The user's session bus and the system bus, both private, with logind's
// stand-in on the system one; the process's bus addresses point at them for
// the value's life, and are put back after.
class RestartBuses {
public:
    explicit RestartBuses(const std::filesystem::path& folder) : folder_(folder) {
        std::filesystem::create_directories(folder / "session");
        std::filesystem::create_directories(folder / "system");
        session.emplace(folder / "session", false);
        system.emplace(folder / "system");
        point("DBUS_SESSION_BUS_ADDRESS", session->address());
        point("DBUS_SYSTEM_BUS_ADDRESS", system->address());
    }
    ~RestartBuses() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    RestartBuses(const RestartBuses&) = delete;
    RestartBuses& operator=(const RestartBuses&) = delete;

    // The system bus without logind on it.
    void stopLogind() { system->stopLogind(); }

    std::optional<LogindBus> session;
    std::optional<LogindBus> system;

private:
    void point(const char* name, const std::string& address) {
        const char* before = std::getenv(name);
        saved_.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
        ::setenv(name, address.c_str(), 1);
    }
    std::filesystem::path folder_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace platform::testing
