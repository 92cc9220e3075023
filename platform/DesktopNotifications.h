#pragma once
// Local notices through the desktop's notification server: the session
// bus's org.freedesktop.Notifications. A notice is one Notify call with the
// summary, the body, a "default" action (the click on the notice) and the
// caller's identifier in the hint "x-velko-identifier". The server's
// ActionInvoked signal for a notice posted here calls the activation
// callback with that identifier; signals for other notices, other actions
// and from any sender but the owner of the server's name are ignored.
//
// Thread safety: construct, post and drop on one thread, whose default main
// context is iterated (the coordinator's main queue): the replies and the
// activation callback arrive there.
// Failures: never raises. Without a bus, or while no server owns the name,
// a notice is dropped; post reports only whether the call was sent.
// Limits: remembers the last 64 notices it posted for their activation.
#include <functional>
#include <memory>
#include <string>

namespace platform {

class DesktopNotifications {
public:
    using Activated = std::function<void(const std::string& identifier)>;

    struct Notice {
        std::string application;
        std::string summary;
        std::string body;
        std::string identifier;
    };

    // The bus at `address` (a D-Bus address), or the session bus when empty.
    explicit DesktopNotifications(const std::string& address = {});
    ~DesktopNotifications();
    DesktopNotifications(const DesktopNotifications&) = delete;
    DesktopNotifications& operator=(const DesktopNotifications&) = delete;

    // Whether a bus connection exists.
    bool connected() const;
    bool post(const Notice& notice);
    void onActivated(Activated activated);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace platform
