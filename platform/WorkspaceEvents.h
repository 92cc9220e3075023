#pragma once
// The workspace's notifications that the host watches: the system going to
// sleep and waking, and the user's login session turning inactive (another
// user switched in, the screen handed to the greeter) and active again.
//
// On this platform they come from logind on the system bus:
// org.freedesktop.login1.Manager's PrepareForSleep (true: will sleep, false:
// did wake) and the Active property of this process's session ("auto"),
// announced by PropertiesChanged. The screens-did-wake notification has no
// source here and is never raised.
//
// Trust: only logind's own signals count. Every subscription names the
// unique bus name that owns "org.freedesktop.login1" at the time, so a
// signal that another client of the bus sends (broadcast or addressed to
// us) with the same path and member is never delivered; a new owner after a
// logind restart is followed.
//
// Thread safety: an instance belongs to the thread that iterates its main
// context (the process's default one unless given); observe, the tokens and
// every handler run there only. Nothing here blocks: the bus connection and
// the session look-up are asynchronous.
// Failures: none are raised. Without a bus, without logind or without a
// session the handlers are simply never called (a session that cannot be
// found still gets the sleep and wake notifications).
// Limits: a handler runs once per notification, in registration order;
// dropping its token stops it at once, also from inside a handler.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

typedef struct _GMainContext GMainContext;

namespace platform {

class WorkspaceEvents {
public:
    enum class Notification { sessionDidResignActive, sessionDidBecomeActive, willSleep, didWake, screensDidWake };

    struct Settings {
        // A bus address; empty: the system bus (which DBUS_SYSTEM_BUS_ADDRESS
        // may name).
        std::string busAddress;
        // Empty: the process's default main context.
        GMainContext* context = nullptr;
    };

    // On the system bus and the default context.
    WorkspaceEvents();
    explicit WorkspaceEvents(Settings settings);
    ~WorkspaceEvents();
    WorkspaceEvents(const WorkspaceEvents&) = delete;
    WorkspaceEvents& operator=(const WorkspaceEvents&) = delete;

    // The process's instance on the system bus and the default context,
    // made on first use.
    static std::shared_ptr<WorkspaceEvents> shared();

    // Calls `handler` for each such notification until the token is dropped.
    std::shared_ptr<void> observe(Notification notification, std::function<void()> handler);

    // Whether logind's sleep signal is subscribed (its owner known), and
    // whether its session's property changes are too.
    bool watchingSleep() const;
    bool watchingSession() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace platform
