#pragma once
// What the tray presentation needs of a menu-bar item: texts of the six menu
// entries, and the item's icon, title and tooltip. The product's backend is
// the StatusNotifierItem on the session bus; tests record the calls.
//
// Thread safety: every member may be called from any thread.
// Failure: a change that did not happen answers false; the caller keeps its
// cached value and tries again with the next snapshot.
#include <optional>
#include <string>
#include <string_view>

namespace wrenfield::tray {

// The menu's entries, in menu order (two separators sit after "update" and
// "settings").
inline constexpr std::string_view menu_ids[] = {"status", "toggle", "update", "open", "settings", "quit"};

class Backend {
public:
    virtual ~Backend() = default;
    virtual bool set_menu_text(std::string_view id, const std::string& text) = 0;
    // One of "off", "on", "on-update", "connecting", "attention".
    virtual bool set_icon(std::string_view name) = 0;
    // None removes the title.
    virtual bool set_title(const std::optional<std::string>& title) = 0;
    virtual bool set_tooltip(const std::string& text) = 0;
};

}  // namespace wrenfield::tray
