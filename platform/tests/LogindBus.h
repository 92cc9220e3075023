#pragma once
// A private bus with the logind stand-in on it, for the tests of the
// workspace notifications and the restart: dbus-daemon on a socket in the
// test's folder, and standins/logind as the owner of org.freedesktop.login1
// there. The test drives the stand-in (sleep, wake, the session's Active
// property, inhibitors) and may
// send signals of its own from another connection, as any client of the bus
// could. Both processes are stopped with the value.
#include <gio/gio.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/tests/DynamicStoreProcess.h"

namespace platform::testing {

class LogindBus {
public:
    // Without the stand-in (standIn false) it is a private bus of its own.
    explicit LogindBus(const std::filesystem::path& folder, bool standIn = true)
        : address_("unix:path=" + (folder / "system_bus_socket").string()) {
        const std::string listen = "--address=" + address_;
        daemon_ = g_subprocess_new(G_SUBPROCESS_FLAGS_NONE, nullptr, "dbus-daemon", "--session", "--nofork",
                                   "--nopidfile", listen.c_str(), nullptr);
        if (!daemon_) throw std::runtime_error("cannot start dbus-daemon");
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!client_) {
            client_ = connect();
            if (client_) break;
            if (std::chrono::steady_clock::now() > end) throw std::runtime_error("the private bus never answered");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (standIn) startLogind();
    }
    ~LogindBus() {
        stopLogind();
        if (client_) {
            g_dbus_connection_close_sync(client_, nullptr, nullptr);
            g_object_unref(client_);
        }
        if (daemon_) {
            g_subprocess_send_signal(daemon_, SIGTERM);
            g_subprocess_wait(daemon_, nullptr, nullptr);
            g_object_unref(daemon_);
        }
    }
    LogindBus(const LogindBus&) = delete;
    LogindBus& operator=(const LogindBus&) = delete;

    const std::string& address() const { return address_; }

    // Starts the stand-in and waits until it owns the name.
    void startLogind() {
        GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
        g_subprocess_launcher_setenv(launcher, "DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), TRUE);
        const auto executable = standinExecutable("logind", "logind-standin").string();
        logind_ = g_subprocess_launcher_spawn(launcher, nullptr, executable.c_str(), nullptr);
        g_object_unref(launcher);
        if (!logind_) throw std::runtime_error("cannot start the logind stand-in");
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!owned()) {
            if (std::chrono::steady_clock::now() > end) throw std::runtime_error("logind never owned its name");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    void stopLogind() {
        if (!logind_) return;
        g_subprocess_send_signal(logind_, SIGTERM);
        g_subprocess_wait(logind_, nullptr, nullptr);
        g_object_unref(logind_);
        logind_ = nullptr;
    }

    // The stand-in's signals.
    void sleep(bool start) { control("Sleep", g_variant_new("(b)", start)); }
    void setActive(bool active, bool invalidate = false) {
        control("SetActive", g_variant_new("(bb)", active, invalidate));
    }
    // The session's idle hint, idle since the given CLOCK_MONOTONIC instant
    // in microseconds.
    void setIdle(bool idle, std::uint64_t sinceMonotonic) {
        control("SetIdle", g_variant_new("(bt)", idle, static_cast<guint64>(sinceMonotonic)));
    }
    // Restarts: a lock that ListInhibitors lists, an older logind without
    // RebootWithFlags, and the restart calls it took.
    void addInhibitor(const char* what, const char* who, const char* why, const char* mode) {
        control("AddInhibitor", g_variant_new("(ssss)", what, who, why, mode));
    }
    void setOld(bool old) { control("SetOld", g_variant_new("(b)", old)); }
    std::vector<std::string> rebootCalls() {
        GVariant* reply = g_dbus_connection_call_sync(
            client_, "org.freedesktop.login1", "/org/freedesktop/login1", "com.velkovpn.StandIn.Logind", "Calls",
            nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, nullptr);
        if (!reply) throw std::runtime_error("logind stand-in: no calls");
        std::vector<std::string> calls;
        GVariantIter* all = nullptr;
        g_variant_get(reply, "(as)", &all);
        const char* call = nullptr;
        while (g_variant_iter_next(all, "&s", &call)) calls.emplace_back(call);
        g_variant_iter_free(all);
        g_variant_unref(reply);
        return calls;
    }
    // What any other client of the bus can send: logind's sleep signal and
    // a session change, broadcast from the test's own connection.
    void forgeSleep(bool start) {
        g_dbus_connection_emit_signal(client_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                      "PrepareForSleep", g_variant_new("(b)", start), nullptr);
        g_dbus_connection_flush_sync(client_, nullptr, nullptr);
    }
    void forgeActive(bool active) {
        GVariantBuilder changed;
        g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&changed, "{sv}", "Active", g_variant_new_boolean(active));
        g_dbus_connection_emit_signal(client_, nullptr, "/org/freedesktop/login1/session/_31",
                                      "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                      g_variant_new("(sa{sv}as)", "org.freedesktop.login1.Session", &changed, nullptr),
                                      nullptr);
        g_dbus_connection_flush_sync(client_, nullptr, nullptr);
    }

private:
    GDBusConnection* connect() const {
        return g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
    }
    bool owned() const {
        GVariant* reply = g_dbus_connection_call_sync(
            client_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", "org.freedesktop.login1"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000,
            nullptr, nullptr);
        if (!reply) return false;
        gboolean has = FALSE;
        g_variant_get(reply, "(b)", &has);
        g_variant_unref(reply);
        return has;
    }
    void control(const char* method, GVariant* parameters) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(client_, "org.freedesktop.login1", "/org/freedesktop/login1",
                                                      "com.velkovpn.StandIn.Logind", method, parameters, nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
        if (!reply) {
            std::string text = error ? error->message : "no reply";
            if (error) g_error_free(error);
            throw std::runtime_error("logind stand-in: " + text);
        }
        g_variant_unref(reply);
    }

    std::string address_;
    GSubprocess* daemon_ = nullptr;
    GSubprocess* logind_ = nullptr;
    GDBusConnection* client_ = nullptr;
};

}  // namespace platform::testing
