#include "desktop/app/Tray.h"

#include <atomic>
#include <vector>

#include "desktop/diagnostics/ReportLoop.h"

namespace wrenfield::tray {
namespace {

using nlohmann::json;

std::optional<std::string> string_member(const json& snapshot, const char* name) {
    if (!snapshot.is_object()) return std::nullopt;
    auto it = snapshot.find(name);
    if (it == snapshot.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool true_member(const json& snapshot, const char* name) {
    if (!snapshot.is_object()) return false;
    auto it = snapshot.find(name);
    return it != snapshot.end() && it->is_boolean() && it->get<bool>();
}

// Needs an object with a string version. icon_name asks only for the object, so an offer without a
// version changes the icon but no text.
std::optional<std::string> offered_version(const json& snapshot) {
    if (!snapshot.is_object()) return std::nullopt;
    auto it = snapshot.find("availableUpdate");
    if (it == snapshot.end() || !it->is_object()) return std::nullopt;
    return string_member(*it, "version");
}

// The finished download must be for the version on offer: progress "ready" for 2.0 while 2.1 is
// offered counts as not ready.
bool update_ready(const json& snapshot, const std::optional<std::string>& version) {
    if (!version || !snapshot.is_object()) return false;
    auto it = snapshot.find("updateProgress");
    if (it == snapshot.end() || !it->is_object()) return false;
    return string_member(*it, "phase") == "ready" && string_member(*it, "version") == version;
}

bool is_one_of(const std::string& value, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (value == name) return true;
    }
    return false;
}

// The order of the tests is the priority: a required remote update gives "attention" even while
// connected, and an offered update changes the icon only when connected or disconnected.
std::string icon_name(const json& snapshot, const std::string& phase) {
    const bool update_offered =
        snapshot.is_object() && snapshot.contains("availableUpdate") && snapshot["availableUpdate"].is_object();
    if (true_member(snapshot, "remoteUpdateRequired")) return "attention";
    if (is_one_of(phase, {"setup", "access", "update"})) return "attention";
    if (is_one_of(phase, {"updating", "signingIn", "connecting", "restarting", "disconnecting"})) return "connecting";
    if (phase == "connected") return update_offered ? "on-update" : "on";
    if (phase == "disconnected") {
        const auto error = string_member(snapshot, "error");
        // A cancelled attempt is no error to show: disconnected with "cancelled" and no offer
        // falls through to "off".
        if ((error && *error != "cancelled") || update_offered) return "attention";
    }
    return "off";
}

// Moves the onboarding state by one snapshot. The decision is made under the lock, but the window
// is opened after its release, so the callback may take that lock itself.
void welcome_rule(const Environment& environment, const json& snapshot, const std::string& phase) {
    if (phase == "loading" || environment.onboarding_lock == nullptr || environment.onboarding == nullptr) return;
    const bool setup_complete = true_member(snapshot, "setupComplete");
    bool open = false;
    {
        std::lock_guard guard(*environment.onboarding_lock);
        ui::Onboarding& onboarding = *environment.onboarding;
        onboarding.connected = phase == "connected" && !true_member(snapshot, "remoteUpdateRequired");
        // Arriving at signedOut from any phase but signedOut or signingIn starts a new cycle, even
        // after a dismissal. Connected then signedOut resets the state and opens the welcome
        // again; signingIn then signedOut keeps it dismissed. This must run before last_phase is
        // overwritten and before the old state is read.
        if (phase == "signedOut" && onboarding.last_phase != "signedOut" && onboarding.last_phase != "signingIn")
            onboarding.welcome = ui::Welcome::not_shown;
        onboarding.last_phase = phase;
        const ui::Welcome old = onboarding.welcome;
        if (old == ui::Welcome::dismissed) {
            // Finished or dismissed: nothing opens until a new sign-in cycle.
        } else if (phase == "signedOut" || phase == "signingIn") {
            onboarding.welcome = ui::Welcome::shown;
            // Only the step from not_shown opens the window, so repeated signedOut or signingIn
            // snapshots do not open it again.
            open = old == ui::Welcome::not_shown;
        } else if (phase == "setup" || phase == "access") {
            // An account still in setup or access gets the welcome only while setupComplete is not
            // true.
            if (old == ui::Welcome::not_shown && !setup_complete) {
                onboarding.welcome = ui::Welcome::shown;
                open = true;
            }
        } else if (phase == "restarting" || phase == "uninstalled") {
            onboarding.welcome = ui::Welcome::not_shown;
        } else if (old != ui::Welcome::shown) {
            onboarding.welcome = ui::Welcome::not_shown;
        }
    }
    if (open && environment.open_welcome) environment.open_welcome();
}

std::mutex managed_lock;
// The slot is allocated once and never freed, so no static destructor releases the tray while
// another thread may still use it at exit.
std::shared_ptr<Tray>& managed_slot() {
    static auto* slot = new std::shared_ptr<Tray>();
    return *slot;
}

// A count rather than a flag, so that when two requests overlap, the first to end does not clear
// the mark of the second.
std::atomic<int> uninstalls{0};

// Sends `snapshot` to the window and notes it as what that page holds.
void send(TrayState& state, const Environment& environment, std::string_view label, const json& snapshot) {
    // The callback runs before the lock is taken, so sent_lock is never held across window code.
    environment.emit_state(label, snapshot);
    std::lock_guard guard(state.sent_lock);
    auto it = state.sent.find(label);
    if (it == state.sent.end()) {
        state.sent.emplace(std::string(label), snapshot);
    } else {
        it->second = snapshot;
    }
}

// Returns a copy, so callers can compare and send it without holding latest_lock.
std::optional<json> latest_of(TrayState& state) {
    std::lock_guard guard(state.latest_lock);
    return state.latest;
}

}  // namespace

// The number must be stored as an integer: 7 gives 7, while 7.0, -1 and "7" give none.
std::optional<std::uint64_t> revision_of(const json& snapshot) {
    if (!snapshot.is_object()) return std::nullopt;
    auto it = snapshot.find("revision");
    if (it == snapshot.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

// Equal sizes, with each key of the first found in the second, mean equal key sets. Revisions 4
// and 5 with the same other members match, but a snapshot without a revision does not match one
// that has it.
bool shows_same(const json& a, const json& b) {
    if (!a.is_object() || !b.is_object() || a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
        const auto other = b.find(it.key());
        if (other == b.end()) return false;
        if (it.key() != "revision" && *other != *it) return false;
    }
    return true;
}

namespace {
// The visible windows whose page does not hold what the newest snapshot
// shows, in label order.
std::vector<const char*> lacking_latest(TrayState& state, const std::function<bool(std::string_view)>& visible,
                                        const json& latest, std::optional<std::uint64_t> refused) {
    std::vector<const char*> lacking;
    for (const char* label : {"main", "settings", "welcome"}) {
        if (!visible(label)) continue;
        bool current = false;
        {
            std::lock_guard guard(state.sent_lock);
            const auto it = state.sent.find(std::string_view(label));
            if (it != state.sent.end() && shows_same(it->second, latest)) {
                const auto held = revision_of(it->second);
                // Equal content is enough unless a reply was refused. With the newest at 9 and a
                // refused 8, a page holding 7 is listed, for it would otherwise take 8 over 9; a
                // page holding 9 is not.
                current = !refused || (held && *held >= *refused);
            }
        }
        if (!current) lacking.push_back(label);
    }
    return lacking;
}
}  // namespace

// The list is complete before the first send, so sent_lock is free again when send takes it.
void show_latest(TrayState& state, const Environment& environment, std::optional<std::uint64_t> refused) {
    if (!environment.visible || !environment.emit_state) return;
    const std::optional<json> latest = latest_of(state);
    if (!latest) return;
    for (const char* label : lacking_latest(state, environment.visible, *latest, refused))
        send(state, environment, label, *latest);
}

// Uses the same test as show_latest, so the two agree on what needs sending; it sends and records
// nothing.
bool sends_pending(TrayState& state, const std::function<bool(std::string_view)>& mapped,
                   std::optional<std::uint64_t> refused) {
    const std::optional<json> latest = latest_of(state);
    return latest && !lacking_latest(state, mapped, *latest, refused).empty();
}

void push_latest(TrayState& state, const Environment& environment, std::string_view label) {
    if (!environment.emit_state) return;
    // Going through send also updates the record, so a following show_latest does not repeat the
    // same snapshot.
    if (const std::optional<json> latest = latest_of(state)) send(state, environment, label, *latest);
}

bool latest_past_loading(TrayState& state) {
    const std::optional<json> latest = latest_of(state);
    return latest && string_member(*latest, "phase").value_or("") != "loading";
}

// Builds everything from the snapshot alone and touches no shared state. A missing phase reads as
// disconnected, and a language other than "ru" gives English.
Presentation present(const json& snapshot) {
    const std::string phase = string_member(snapshot, "phase").value_or("disconnected");
    const bool ru = string_member(snapshot, "language") == "ru";
    // Connecting counts as active, so the second entry already offers to disconnect while the
    // attempt runs.
    const bool active = phase == "connected" || phase == "connecting";
    const auto version = offered_version(snapshot);
    const bool ready = update_ready(snapshot, version);

    Presentation p;
    std::string& status = p.menu[0];
    if (phase == "connected") {
        status = ru ? "Подключено" : "Connected";
    } else if (phase == "connecting") {
        status = ru ? "Подключение…" : "Connecting…";
    } else {
        status = ru ? "Не подключено" : "Not connected";
    }
    p.menu[1] = active ? (ru ? "Отключить" : "Disconnect") : (ru ? "Подключить" : "Connect");
    if (version && ready) {
        p.menu[2] = (ru ? "Перезапустить и обновить (" : "Restart to update (") + *version + ")";
    } else if (version) {
        p.menu[2] = (ru ? "Обновить до " : "Update to ") + *version;
    } else {
        p.menu[2] = ru ? "Проверить обновления" : "Check for updates";
    }
    p.menu[3] = ru ? "Открыть Велко VPN" : "Open Велко VPN";
    p.menu[4] = ru ? "Настройки…" : "Settings…";
    p.menu[5] = ru ? "Завершить Велко VPN" : "Quit Велко VPN";

    p.icon = icon_name(snapshot, phase);
    p.tooltip = "Велко VPN — " + status;
    if (version) {
        // With 2.1 offered, the tooltip ends in "Update 2.1 available", or "Update 2.1 ready" once
        // its download is ready.
        const std::string line = ready ? (ru ? "Обновление " + *version + " готово" : "Update " + *version + " ready")
                                       : (ru ? "Доступно обновление " + *version : "Update " + *version + " available");
        p.tooltip += " — " + line;
    }
    return p;
}

// The numbered steps depend on their order: the gate comes before any stored state changes, the
// newest snapshot is stored before the pages are sent it, and the exit comes last so that tray and
// pages are updated first.
bool update_tray(TrayState& state, const Environment& environment, const json& snapshot) {
    // 1. Every reply is observed, shown or not.
    if (environment.observe) environment.observe(snapshot);
    diagnostic_reporting::OBSERVED.record(snapshot);

    // 2. The revision gate, held until the menu texts are set.
    const auto revision = revision_of(snapshot);
    // A reply without a usable revision has been observed above, but it cannot be ordered against
    // the others and so changes nothing.
    if (!revision) return false;
    // Held across the stored snapshot, the flags and the menu; otherwise a thread with an older
    // snapshot could write its texts over those of a newer one.
    std::unique_lock revision_guard(state.revision_lock);
    // An equal revision is refused too. With 9 accepted, both 8 and 9 end here; as the count
    // starts at 0, the first accepted revision is at least 1.
    if (state.last_revision >= *revision) {
        // Released first, because show_latest calls into the windows and needs only the latest and
        // sent locks.
        revision_guard.unlock();
        show_latest(state, environment, *revision);
        return false;
    }
    state.last_revision = *revision;

    // 3.
    {
        std::lock_guard guard(state.latest_lock);
        state.latest = snapshot;
    }
    // 4.
    const Presentation p = present(snapshot);
    const std::string phase_text = string_member(snapshot, "phase").value_or("disconnected");
    {
        std::lock_guard guard(state.active_lock);
        state.active = phase_text == "connected" || phase_text == "connecting";
    }
    {
        std::lock_guard guard(state.update_lock);
        state.update_available = offered_version(snapshot).has_value();
    }
    {
        std::lock_guard guard(state.menu_texts_lock);
        for (std::size_t i = 0; i < p.menu.size(); ++i) {
            // Each entry is compared by itself, so a change from connecting to connected sets the
            // status text but leaves the unchanged "Disconnect" alone.
            if (state.menu_texts[i] == p.menu[i]) continue;
            if (environment.backend != nullptr && environment.backend->set_menu_text(menu_ids[i], p.menu[i]))
                state.menu_texts[i] = p.menu[i];
        }
    }
    revision_guard.unlock();

    // 5.
    const auto now = environment.now ? environment.now() : Traffic::Clock::now();
    std::optional<std::string> title;
    {
        std::lock_guard guard(state.traffic_lock);
        // Also called when the title ends up empty, because the sampler must see each accepted
        // snapshot to measure the next.
        title = state.traffic.title(snapshot, now);
    }
    if (environment.backend != nullptr) {
        std::lock_guard guard(state.appearance_lock);
        if (p.icon != state.icon && environment.backend->set_icon(p.icon)) state.icon = p.icon;
        // An empty title is a value as well: going from speeds to none differs from the cache and
        // reaches the backend as a removal.
        if (title != state.title && environment.backend->set_title(title)) state.title = title;
        if (p.tooltip != state.tooltip && environment.backend->set_tooltip(p.tooltip)) state.tooltip = p.tooltip;
    }

    // 6. The welcome rule and 8. the exit rule count a missing phase as
    // "loading".
    const std::string phase = string_member(snapshot, "phase").value_or("loading");
    welcome_rule(environment, snapshot, phase);

    // 7. The newest, which is this snapshot unless another thread's newer
    // one has taken its place since.
    show_latest(state, environment);

    // 8.
    const bool no_error = !snapshot.contains("error") || snapshot["error"].is_null();
    if ((phase == "restarting" || phase == "uninstalled") && no_error) {
        // An uninstall the page asked for ends the app itself, after it has
        // removed the integrations; ending here would cut that short.
        if (environment.uninstall_in_flight && environment.uninstall_in_flight()) return true;
        if (environment.exit) environment.exit();
    }
    return true;
}

// Hands out a shared owner, so the tray stays alive for a caller even if manage replaces it
// meanwhile.
std::shared_ptr<Tray> managed() {
    std::lock_guard guard(managed_lock);
    return managed_slot();
}

// If the slot was the last owner, the replaced tray is destroyed under managed_lock, so its
// destruction must not call managed or manage.
void manage(std::shared_ptr<Tray> tray) {
    std::lock_guard guard(managed_lock);
    managed_slot() = std::move(tray);
}

// The count follows the guard's lifetime, so it goes down on an early return or an exception too;
// keep the guard alive until the request is done.
UninstallGuard::UninstallGuard() { ++uninstalls; }
UninstallGuard::~UninstallGuard() { --uninstalls; }
bool UninstallGuard::any() { return uninstalls.load() > 0; }

}  // namespace wrenfield::tray
