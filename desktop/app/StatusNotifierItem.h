#pragma once
// The tray item on the session bus: an org.kde.StatusNotifierItem with a
// com.canonical.dbusmenu menu, registered with org.kde.StatusNotifierWatcher
// under the connection's unique name (which no other client can hold), and
// registered again whenever a watcher appears. Without a watcher the app
// runs on. The icon goes out as IconPixmap and, for hosts that look names
// up, as the same drawing under IconThemePath; the traffic title is the
// XAyatanaLabel extension.
//
// The bus checks every call against the interfaces' signatures; a badly
// typed call, a property write, an unknown menu id or event is refused or
// ignored.
//
// Thread safety: the setters may be called from any thread (the values sit
// under a lock, signals go out at once); the handlers run on the thread that
// called export_on (the main thread).
// Failure: export_on answers an error text when either object cannot be
// exported; a setter answers false when its signal could not be sent.
#include <gio/gio.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/app/TrayBackend.h"

namespace wrenfield::tray {

inline constexpr const char* item_path = "/StatusNotifierItem";
inline constexpr const char* menu_path = "/MenuBar";
inline constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";

class StatusNotifierItem final : public Backend {
public:
    struct Handlers {
        std::function<void(int x, int y)> activate;
        std::function<void(int x, int y)> context_menu;
        std::function<void()> secondary_activate;
        // A menu entry chosen, by its id ("toggle", "quit", ...).
        std::function<void(std::string_view id)> menu_chosen;
        // The host opened or closed the menu; the caller's unique name.
        std::function<void(const std::string& sender)> menu_opened;
        std::function<void(const std::string& sender)> menu_closed;
        // A peer's unique name left the bus.
        std::function<void(const std::string& name)> peer_gone;
        // The watcher took the registration (for the journal and tests).
        std::function<void(bool registered)> registration;
    };

    StatusNotifierItem(Handlers handlers, std::string icon_theme_path);
    ~StatusNotifierItem() override;

    std::optional<std::string> export_on(GDBusConnection* connection);

    bool set_menu_text(std::string_view id, const std::string& text) override;
    bool set_icon(std::string_view name) override;
    bool set_title(const std::optional<std::string>& title) override;
    bool set_tooltip(const std::string& text) override;

    // The menu's entries as they stand: id, label, enabled; separators have
    // an empty id.
    struct Entry {
        std::string id;
        std::string label;
        bool enabled = true;
    };
    std::vector<Entry> entries();

    // Called by the GDBus vtables.
    GVariant* property(const char* interface, const char* name);
    void call(const char* sender, const char* interface, const char* method, GVariant* parameters,
              GDBusMethodInvocation* invocation);
    void watcher_appeared();
    void track(const std::string& sender);
    void forget(const std::string& name);

private:
    bool emit(const char* path, const char* interface, const char* signal, GVariant* parameters);
    GVariant* layout(int parent);
    GVariant* item_properties(int id);

    Handlers handlers_;
    std::string icon_theme_path_;
    GDBusConnection* connection_ = nullptr;
    guint item_registration_ = 0;
    guint menu_registration_ = 0;
    guint watch_ = 0;
    std::map<std::string, guint> peer_watches_;  // main thread

    std::mutex lock_;
    std::string icon_ = "off";
    std::string label_;
    std::string tooltip_ = "Велко VPN";
    std::map<std::string, std::string, std::less<>> texts_;
    unsigned revision_ = 1;
};

}  // namespace wrenfield::tray
