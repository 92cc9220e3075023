/*
 * Turns the tray host's click and menu reports into popover and menu actions, with one flag, set
 * from menu open to menu close, that makes clicks in between do nothing.
 */
#include "desktop/app/TrayClicks.h"

namespace wrenfield::tray {

void Clicks::activate(int x, int y) {
    if (showing_menu_.load()) return;
    if (actions_.toggle_popover) actions_.toggle_popover(x, y);
}

void Clicks::context_menu(int x, int y) {
    if (showing_menu_.load()) return;
    if (actions_.hide_popover) actions_.hide_popover();
    if (actions_.popup_menu) actions_.popup_menu(x, y);
}

void Clicks::menu_opened(const std::string& owner) {
    if (actions_.hide_popover) actions_.hide_popover();
    owner_ = owner;
    showing_menu_.exchange(true);
}

void Clicks::menu_closed(const std::string&) {
    // Any close ends it: the host that opens the menu next owns it anew.
    owner_.clear();
    showing_menu_.exchange(false);
}

void Clicks::owner_gone(const std::string& owner) {
    // An empty name is the app's own menu, which no departing bus peer can release.
    if (!showing_menu_.load() || owner.empty() || owner != owner_) return;
    menu_closed(owner);
}

}  // namespace wrenfield::tray
