#pragma once
// What a click on the tray item does. The item's host reports a plain left
// click as Activate(x, y), a right click as ContextMenu(x, y) or by opening
// the exported menu itself ("opened" ... "closed"). A left click toggles the
// popover under (x, y); a right click hides the popover and shows the menu;
// while the menu shows, a left click is ignored. SecondaryActivate (middle
// click) does nothing. The host passes no modifiers, so there is no
// Control-click.
//
// Thread safety: the handlers run on the main thread; showing_menu() may be
// read anywhere.
// Failure: none; unset actions do nothing.
#include <atomic>
#include <functional>
#include <string>

namespace wrenfield::tray {

class Clicks {
public:
    struct Actions {
        std::function<void(int x, int y)> toggle_popover;
        std::function<void()> hide_popover;
        // Shows the app's own menu at (x, y), for a host that only asks.
        std::function<void(int x, int y)> popup_menu;
    };
    explicit Clicks(Actions actions) : actions_(std::move(actions)) {}

    void activate(int x, int y);
    void secondary_activate() {}
    void context_menu(int x, int y);
    // The host opened or closed the exported menu; `owner` names who did,
    // so a peer that leaves without closing it releases it.
    void menu_opened(const std::string& owner);
    void menu_closed(const std::string& owner);
    void owner_gone(const std::string& owner);
    // The app's own menu (the ContextMenu path) opened or closed.
    void own_menu_opened() { menu_opened(own_owner); }
    void own_menu_closed() { menu_closed(own_owner); }

    bool showing_menu() const { return showing_menu_.load(); }

private:
    static constexpr const char* own_owner = "";
    Actions actions_;
    std::atomic<bool> showing_menu_{false};
    std::string owner_;  // main thread only
};

}  // namespace wrenfield::tray
