/*
 * Polls for status in a coroutine, hands each good reply to the tray, and sets the next delay from
 * the latest good reply and window visibility. The first reply that is past loading may also
 * present the app, once. A failed request leaves the earlier snapshot in charge of the pace.
 */
#include "desktop/app/StatusLoop.h"

namespace wrenfield::status {
namespace {

using nlohmann::json;

bool string_is(const json& object, const char* name, std::initializer_list<const char*> values) {
    if (!object.is_object()) return false;
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return false;
    for (const char* value : values) {
        if (it->get_ref<const std::string&>() == value) return true;
    }
    return false;
}

bool true_member(const json& object, const char* name) {
    if (!object.is_object()) return false;
    auto it = object.find(name);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

// A reply that is no object, or has no string phase, counts as loading, so an unreadable status is
// polled at the fast rate.
bool loading(const json& reply) {
    if (!reply.is_object()) return true;
    auto it = reply.find("phase");
    return it == reply.end() || !it->is_string() || it->get_ref<const std::string&>() == "loading";
}

}  // namespace

std::chrono::steady_clock::duration period(const std::optional<json>& last, bool any_visible, const Periods& periods) {
    if (!last || any_visible) return periods.fast;
    const json& s = *last;
    if (loading(s) || string_is(s, "phase", {"signingIn", "connecting", "disconnecting", "updating", "restarting"}))
        return periods.fast;
    if (true_member(s, "busy") || true_member(s, "routingPending")) return periods.fast;
    // Here s is surely an object, since loading() caught the rest; contains() must come first
    // because the const operator[] needs an existing key.
    if (s.contains("updateProgress") &&
        string_is(s["updateProgress"], "phase", {"downloading", "verifying", "installing"}))
        return periods.fast;
    // A hidden app that is "connected" polls slowly unless showTrafficSpeed is true.
    if (string_is(s, "phase", {"connected"}) && true_member(s, "showTrafficSpeed")) return periods.fast;
    return periods.slow;
}

asio::awaitable<void> run(Environment environment, std::shared_ptr<Wake> wake, bool present_first) {
    bool awaiting_first = true;
    std::optional<json> last_snapshot;
    while (!(environment.stop && environment.stop->load())) {
        const bool visible_now = co_await environment.any_visible();
        json request = {{"operation", "status"}, {"uiVisible", visible_now}};
        native::Outcome outcome = co_await environment.request(std::move(request));
        if (outcome.ok()) {
            if (environment.update_tray) environment.update_tray(outcome.value);
            if (awaiting_first) {
                // Narrower than loading(): a reply without a phase ends the wait here, although
                // period() still answers fast for it.
                const bool still_loading = outcome.value.is_object() && outcome.value.contains("phase") &&
                                           outcome.value["phase"].is_string() && outcome.value["phase"] == "loading";
                if (!still_loading) {
                    if (present_first && environment.present) environment.present();
                    awaiting_first = false;
                }
            }
            // The move comes last because the tray and the phase test above still read the value.
            last_snapshot = std::move(outcome.value);
        }
        // Asked again because a window may have been shown or hidden while the request was
        // pending.
        const bool visible_after = co_await environment.any_visible();
        const auto wait = period(last_snapshot, visible_after, environment.periods);
        // A wake and a timeout both lead to a new round; the stop flag is read only at its top.
        const bool woken = co_await wake->wait(wait);
        (void)woken;
    }
}

}  // namespace wrenfield::status
