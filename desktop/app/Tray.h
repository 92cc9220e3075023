#pragma once
// The tray presentation: update_tray is the one place where a host reply
// becomes visible. It journals and observes every reply, drops replies not
// newer than the last shown (by revision), keeps the newest for windows that
// appear later, sets the menu texts, the item's icon, title and tooltip,
// opens onboarding when it should start, sends the reply to each visible
// window as "vpn-state" unless that window's page already holds one that
// differs only in its revision, and ends the app after a restart or an
// uninstall.
//
// Thread safety: update_tray may run on any thread, concurrently; each group
// of TrayState's fields has its own lock. Lock order: revision (held across
// latest, flags and menu texts, each taken in turn), then traffic,
// appearance and the onboarding lock, one at a time. The windows are sent
// their snapshots only where visible and emit_state are set: on the main
// thread; the sent lock is taken after the latest lock, never inside it.
// Failure: nothing is reported; a failed backend or window call keeps the
// cached value, and the next accepted snapshot tries again.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/app/Traffic.h"
#include "desktop/app/TrayBackend.h"
#include "desktop/app/TrayIcons.h"
#include "desktop/app/Ui.h"
#include "desktop/app/Wake.h"

namespace wrenfield::tray {

struct TrayState {
    std::shared_ptr<Wake> wake;
    std::mutex revision_lock;
    std::uint64_t last_revision = 0;
    std::mutex latest_lock;
    std::optional<nlohmann::json> latest;
    std::mutex active_lock;
    bool active = false;
    std::mutex update_lock;
    bool update_available = false;
    std::mutex menu_texts_lock;
    std::array<std::string, 6> menu_texts;
    std::mutex traffic_lock;
    Traffic traffic;
    std::mutex appearance_lock;
    std::string icon;
    std::optional<std::string> title;
    std::string tooltip;
    // What each window's page was last sent, by label. A page redraws and
    // its web process wakes for every snapshot it takes, so one that
    // differs from this only in the revision is not sent again.
    std::mutex sent_lock;
    std::map<std::string, nlohmann::json, std::less<>> sent;
};

// What update_tray touches outside the tray; unset members do nothing.
struct Environment {
    Backend* backend = nullptr;
    // The journal's "stateChanged" observation.
    std::function<void(const nlohmann::json&)> observe;
    // Whether the window with this label exists and is visible.
    std::function<bool(std::string_view label)> visible;
    std::function<void(std::string_view label, const nlohmann::json& snapshot)> emit_state;
    std::function<void()> open_welcome;
    // Ends the app without a host quit.
    std::function<void()> exit;
    // True while a page's uninstall request waits for its reply: that request
    // removes the integrations and then ends the app itself.
    std::function<bool()> uninstall_in_flight;
    std::function<Traffic::Clock::time_point()> now;
    std::mutex* onboarding_lock = nullptr;
    ui::Onboarding* onboarding = nullptr;
};

// True when the snapshot passed the revision gate (it is the newest).
bool update_tray(TrayState& state, const Environment& environment, const nlohmann::json& snapshot);

// A snapshot's revision; none when it has no whole, non-negative one.
std::optional<std::uint64_t> revision_of(const nlohmann::json& snapshot);

// True when the two snapshots are objects that differ in the revision at
// most: a page shows both alike.
bool shows_same(const nlohmann::json& a, const nlohmann::json& b);

// Sends the newest accepted snapshot as "vpn-state" to each visible window
// whose page was last sent one that shows something else, or none.
// `refused` is the revision of a reply that the gate turned away because a
// newer one had arrived: it still goes to the page that asked for it, and a
// page last sent an older revision than it would take it over the newest,
// so such a page is sent the newest first.
void show_latest(TrayState& state, const Environment& environment, std::optional<std::uint64_t> refused = std::nullopt);

// Whether show_latest would send anything with `mapped` as the windows'
// visibility: a worker asks this before it wakes the main thread for an
// update that no page needs. For any thread, with a `mapped` that is too.
bool sends_pending(TrayState& state, const std::function<bool(std::string_view)>& mapped,
                   std::optional<std::uint64_t> refused = std::nullopt);

// Sends the newest accepted snapshot to the window with this label whatever
// its page was sent before: a window that appears or takes focus may hold a
// page that has started again. Nothing before a snapshot was accepted.
void push_latest(TrayState& state, const Environment& environment, std::string_view label);

// Whether a snapshot was accepted and it is past loading, so that a page
// sent it can lay itself out. For any thread.
bool latest_past_loading(TrayState& state);

// The texts of one snapshot, exposed for the menu and for tests.
struct Presentation {
    std::array<std::string, 6> menu;  // in the order of menu_ids
    std::string icon;
    std::string tooltip;
};
Presentation present(const nlohmann::json& snapshot);

// The app's own tray, once set-up made it: its state and environment.
struct Tray {
    TrayState state;
    Environment environment;
};
// None before set-up.
std::shared_ptr<Tray> managed();
void manage(std::shared_ptr<Tray> tray);

// Counts the page's uninstall requests in flight (see Environment).
class UninstallGuard {
public:
    UninstallGuard();
    ~UninstallGuard();
    UninstallGuard(const UninstallGuard&) = delete;
    UninstallGuard& operator=(const UninstallGuard&) = delete;
    static bool any();
};

}  // namespace wrenfield::tray
