/*
 * Feeds JSON snapshots to update_tray and checks what comes out: menu texts, icon, tooltip and
 * title at a recording backend, snapshots sent to windows, openings of the welcome window, and
 * exits. A test builds a Fixture, whose callbacks write into its own fields, and then compares
 * those fields after one or more updates. TrayState carries the newest snapshot and its revision
 * from one update to the next, so steps that are meant to be taken need rising revisions. Other
 * tests call sends_pending, push_latest and shows_same directly, to pin down when a page lacks
 * something.
 */
#include "desktop/app/Tray.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "desktop/app/tests/RecordingTrayBackend.h"
#include "desktop/diagnostics/ReportLoop.h"

namespace wrenfield::tray {
namespace {

using nlohmann::json;
using testing::RecordingTrayBackend;

// The environment holds pointers to members and lambdas that capture this, so a Fixture has to
// stay where it was built; the mutex member already rules out a copy or a move. The environment is
// declared last and so is destroyed before what it refers to.
struct Fixture {
    TrayState state;
    RecordingTrayBackend backend;
    std::mutex onboarding_lock;
    ui::Onboarding onboarding;
    std::map<std::string, bool> visible;
    std::vector<std::pair<std::string, json>> emitted;
    std::vector<json> observed;
    int welcome_opened = 0;
    int exits = 0;
    bool uninstalling = false;
    Environment environment;

    Fixture() {
        environment.backend = &backend;
        environment.observe = [this](const json& s) { observed.push_back(s); };
        // Asking about a label that was not set inserts it as false, so a test names just the
        // windows it wants shown. The lookup is therefore a write to the map, without a lock.
        environment.visible = [this](std::string_view label) { return visible[std::string(label)]; };
        environment.emit_state = [this](std::string_view label, const json& s) {
            emitted.emplace_back(std::string(label), s);
        };
        environment.open_welcome = [this] { ++welcome_opened; };
        environment.exit = [this] { ++exits; };
        // Read when update_tray asks, not when the fixture is built, so a test can set the flag
        // after construction.
        environment.uninstall_in_flight = [this] { return uninstalling; };
        environment.onboarding_lock = &onboarding_lock;
        environment.onboarding = &onboarding;
    }
    // True means the snapshot was taken as the newest, not that a window was sent anything: an
    // idle poll gives true with nothing emitted, and an overtaken reply gives false while the
    // pages are sent the newest.
    bool update(const json& snapshot) { return update_tray(state, environment, snapshot); }
};

TEST(TrayTests, SnapshotsBecomeMenuTextsIconAndTooltip) {
    // The expected map may be partial: a backend call that a row leaves out is not checked for
    // that row.
    struct Row {
        const char* name;
        json snapshot;
        std::map<std::string, std::string> expected;  // last value per backend call
    };
    // The rows that are easy to break: an update ready as 0.4.6 while 0.4.7 is available counts as
    // available, not ready; "RU" in capitals gives English texts, as does a missing language; the
    // error "cancelled" leaves the icon off while "dnsUnavailable" raises attention; disconnecting
    // already reads "Not connected" with "Connect", though its icon is still the connecting one.
    const std::vector<Row> rows = {
        {"russian connecting",
         {{"revision", 5}, {"phase", "connecting"}, {"language", "ru"}},
         {{"menu:status", "Подключение…"},
          {"menu:toggle", "Отключить"},
          {"menu:update", "Проверить обновления"},
          {"menu:open", "Открыть Велко VPN"},
          {"menu:settings", "Настройки…"},
          {"menu:quit", "Завершить Велко VPN"},
          {"icon", "connecting"},
          {"tooltip", "Велко VPN — Подключение…"}}},
        {"update ready",
         {{"revision", 2},
          {"phase", "connected"},
          {"availableUpdate", {{"version", "0.4.6"}}},
          {"updateProgress", {{"phase", "ready"}, {"version", "0.4.6"}}}},
         {{"menu:status", "Connected"},
          {"menu:toggle", "Disconnect"},
          {"menu:update", "Restart to update (0.4.6)"},
          {"icon", "on-update"},
          {"tooltip", "Велко VPN — Connected — Update 0.4.6 ready"}}},
        {"ready for another version",
         {{"revision", 2},
          {"phase", "disconnected"},
          {"language", "RU"},
          {"availableUpdate", {{"version", "0.4.7"}}},
          {"updateProgress", {{"phase", "ready"}, {"version", "0.4.6"}}}},
         {{"menu:update", "Update to 0.4.7"},
          {"icon", "attention"},
          {"tooltip", "Велко VPN — Not connected — Update 0.4.7 available"}}},
        {"cancelled", {{"revision", 3}, {"phase", "disconnected"}, {"error", "cancelled"}}, {{"icon", "off"}}},
        {"dns unavailable",
         {{"revision", 3}, {"phase", "disconnected"}, {"error", "dnsUnavailable"}},
         {{"icon", "attention"}, {"menu:toggle", "Connect"}}},
        {"disconnecting",
         {{"revision", 3}, {"phase", "disconnecting"}},
         {{"menu:status", "Not connected"}, {"menu:toggle", "Connect"}, {"icon", "connecting"}}},
        {"remote update required",
         {{"revision", 3}, {"phase", "connected"}, {"remoteUpdateRequired", true}},
         {{"icon", "attention"}}},
        {"missing phase", {{"revision", 3}}, {{"menu:status", "Not connected"}, {"icon", "off"}}},
    };
    for (const auto& row : rows) {
        // A new fixture for each row, because the revisions do not rise down the table: after the
        // first row's 5, a shared state would refuse the 2 of the next.
        Fixture f;
        EXPECT_TRUE(f.update(row.snapshot)) << row.name;
        for (const auto& [what, value] : row.expected)
            EXPECT_EQ(f.backend.last(what), value) << row.name << " " << what;
        // No traffic title: none was set before, so nothing is removed.
        EXPECT_EQ(f.backend.last("title"), std::nullopt) << row.name;
    }
}

TEST(TrayTests, OnlyNewerRevisionsReachTheScreenButEveryReplyIsObserved) {
    Fixture f;
    f.visible["main"] = true;
    // Revision 0 is not newer than a state that has seen nothing, so it leaves no latest snapshot
    // and makes no backend call.
    EXPECT_FALSE(f.update({{"revision", 0}, {"phase", "connected"}}));
    EXPECT_TRUE(f.backend.calls().empty());
    EXPECT_FALSE(f.state.latest.has_value());

    const json first = {{"revision", 5}, {"phase", "connecting"}, {"language", "ru"}};
    EXPECT_TRUE(f.update(first));
    EXPECT_EQ(f.emitted.size(), 1u);
    f.backend.clear();
    // An equal revision is refused like a lower one, even with another phase. The page already
    // holds revision 5, so neither refusal makes a send necessary.
    EXPECT_FALSE(f.update({{"revision", 5}, {"phase", "connected"}}));
    EXPECT_FALSE(f.update({{"revision", 4}, {"phase", "connected"}}));
    EXPECT_EQ(f.emitted.size(), 1u);
    EXPECT_TRUE(f.backend.calls().empty());
    EXPECT_EQ(*f.state.latest, first);

    // Error replies and bad revisions are observed and show nothing.
    for (const json& odd : {json{{"error", "busy"}}, json{{"revision", -1}, {"phase", "connected"}},
                            json{{"revision", "9"}, {"phase", "connected"}}, json{{"revision", 9.5}}, json("text")}) {
        EXPECT_FALSE(f.update(odd)) << odd;
    }
    // One for revision 0, one for the first snapshot, two for the refused 5 and 4, and five odd
    // replies: 9. Observation comes whether or not a reply is taken.
    EXPECT_EQ(f.observed.size(), 9u);
    EXPECT_TRUE(f.backend.calls().empty());
    // The diagnostic observation keeps the last reply that had a string phase.
    const auto observed = diagnostic_reporting::OBSERVED.copy();
    // Of the odd replies, the one with the revision "9" is the last with a phase, so it is the one
    // kept. It has no error, hence the empty string: the "busy" of an earlier reply does not
    // linger.
    EXPECT_TRUE(observed.recorded);
    EXPECT_EQ(observed.phase, "connected");
    EXPECT_EQ(observed.error, "");
}

TEST(TrayTests, VpnStateGoesOnlyToVisibleWindowsInLabelOrder) {
    Fixture f;
    // The hidden window stands between the two visible ones in label order, so skipping it must
    // not stop the walk before "welcome".
    f.visible = {{"main", true}, {"settings", false}, {"welcome", true}};
    const json snapshot = {{"revision", 1}, {"phase", "signedIn"}, {"setupComplete", true}};
    f.update(snapshot);
    ASSERT_EQ(f.emitted.size(), 2u);
    EXPECT_EQ(f.emitted[0].first, "main");
    EXPECT_EQ(f.emitted[1].first, "welcome");
    EXPECT_EQ(f.emitted[0].second, snapshot);
}

TEST(TrayTests, AWindowIsSentASnapshotOnlyWhenItShowsSomethingNew) {
    Fixture f;
    f.visible["main"] = true;
    json shown = {{"revision", 1}, {"phase", "connected"}, {"receivedBytes", 10}, {"devices", json::array({"a"})}};
    int revision = 1;
    // The shown snapshot under the next revision, with one member changed.
    const auto next = [&shown, &revision](const char* key, json value) {
        // Built on shown as it stands at the call, so shown has to follow what the page was last
        // sent. The revision rises with each call, which keeps the result from being refused as
        // old.
        json changed = shown;
        changed["revision"] = ++revision;
        if (key != nullptr) changed[key] = std::move(value);
        return changed;
    };
    ASSERT_TRUE(f.update(shown));
    ASSERT_EQ(f.emitted.size(), 1u);

    // The status poll of an idle tunnel: the menu and the newest snapshot
    // follow it, the page is not woken for it.
    const json idle = next(nullptr, nullptr);
    EXPECT_TRUE(f.update(idle));
    EXPECT_EQ(f.emitted.size(), 1u);
    EXPECT_EQ(*f.state.latest, idle);

    struct Change {
        const char* name;
        const char* key;
        json value;
    };
    // The changes build on each other. The counter goes from 10 to 11 in the first and to 11.5 in
    // the last, so a comparison that cut numbers to integers would miss the fraction.
    for (const auto& change :
         {Change{"a counter", "receivedBytes", 11}, Change{"a new member", "error", "busy"},
          Change{"a nested value", "devices", json::array({"b"})}, Change{"a fraction", "receivedBytes", 11.5}}) {
        const std::size_t before = f.emitted.size();
        const json changed = next(change.key, change.value);
        ASSERT_TRUE(f.update(changed)) << change.name;
        ASSERT_EQ(f.emitted.size(), before + 1) << change.name;
        EXPECT_EQ(f.emitted.back().second, changed) << change.name;
        // Without this the next change would also put the earlier ones back, and a send would no
        // longer prove that the one named member was noticed.
        shown = changed;
    }
    json without = next(nullptr, nullptr);
    // The member came in with the second change above. Its removal has to count as new content
    // too, or the page would go on showing an error that has gone.
    without.erase("error");
    ASSERT_TRUE(f.update(without));
    EXPECT_EQ(f.emitted.back().second, without) << "a member that went";
    const std::size_t sent = f.emitted.size();

    // A window shown since its last snapshot gets the newest with the next
    // update, the others only what is new to them; one that appears or takes
    // focus is sent the newest whatever it holds.
    f.visible["settings"] = true;
    // Makes the next snapshot differ from what "main" holds in the revision alone, so the single
    // send expected below can be put down to "settings".
    shown = without;
    const json idle_again = next(nullptr, nullptr);
    ASSERT_TRUE(f.update(idle_again));
    ASSERT_EQ(f.emitted.size(), sent + 1);
    EXPECT_EQ(f.emitted.back(), std::make_pair(std::string("settings"), idle_again));
    push_latest(f.state, f.environment, "main");
    ASSERT_EQ(f.emitted.size(), sent + 2);
    EXPECT_EQ(f.emitted.back(), std::make_pair(std::string("main"), idle_again));
}

// What a worker asks before it wakes the main thread: only a mapped window
// whose page lacks what the newest snapshot shows needs it.
TEST(TrayTests, OnlyAMappedWindowThatLacksTheNewestNeedsTheMainThread) {
    Fixture f;
    // Kept apart from the fixture's visible map: that one decides what update sends, this one is
    // what sends_pending is told about the windows.
    std::map<std::string, bool> mapped;
    const auto pending = [&f, &mapped](std::optional<std::uint64_t> refused = std::nullopt) {
        return sends_pending(
            f.state, [&mapped](std::string_view l) { return mapped[std::string(l)]; }, refused);
    };
    EXPECT_FALSE(pending()) << "no snapshot yet";
    f.visible["main"] = mapped["main"] = true;
    ASSERT_TRUE(f.update({{"revision", 1}, {"phase", "connected"}}));
    EXPECT_FALSE(pending()) << "sent at once";
    ASSERT_TRUE(f.update({{"revision", 2}, {"phase", "connected"}}));
    EXPECT_FALSE(pending()) << "a newer revision alone";
    // The page still holds revision 1, as revision 2 brought nothing new and was not sent. A
    // refused reply with revision 5 is newer than that and could replace it; one with revision 1
    // could not.
    EXPECT_TRUE(pending(5)) << "a page's own reply newer than what it holds";
    EXPECT_FALSE(pending(1));

    f.environment.visible = nullptr;  // as off the main thread: nothing is sent
    ASSERT_TRUE(f.update({{"revision", 3}, {"phase", "disconnected"}}));
    EXPECT_TRUE(pending()) << "new content";
    mapped["main"] = false;
    EXPECT_FALSE(pending()) << "new content for a hidden window";
    // "main" lacks the newest content but is unmapped, so the answer can come from "settings"
    // alone.
    mapped["settings"] = true;
    EXPECT_TRUE(pending()) << "a window that was never sent one";
}

TEST(TrayTests, AReplyOvertakenByAnUnsentRevisionCannotReplaceTheNewestInAPage) {
    Fixture f;
    f.visible = {{"main", true}, {"welcome", true}};
    const json shown = {{"revision", 2}, {"phase", "disconnected"}};
    ASSERT_TRUE(f.update(shown));
    json same = shown;
    // Same content under a higher revision, so it is taken but not sent: the newest is 5 while
    // both pages hold 2. A late reply with revision 4 falls into that gap.
    same["revision"] = 5;
    ASSERT_TRUE(f.update(same));
    ASSERT_EQ(f.emitted.size(), 2u);

    // The page holds revision 2 and would take this late reply to its own
    // request; it is sent revision 5 first, and then refuses the reply.
    EXPECT_FALSE(f.update({{"revision", 4}, {"phase", "connecting"}}));
    ASSERT_EQ(f.emitted.size(), 4u);
    EXPECT_EQ(f.emitted[2], std::make_pair(std::string("main"), same));
    EXPECT_EQ(f.emitted[3], std::make_pair(std::string("welcome"), same));
    // A reply no newer than what the pages hold, or without a revision,
    // sends nothing.
    EXPECT_FALSE(f.update({{"revision", 3}, {"phase", "connecting"}}));
    EXPECT_FALSE(f.update({{"error", "busy"}}));
    EXPECT_EQ(f.emitted.size(), 4u);
}

TEST(TrayTests, OnlyObjectsThatDifferInTheRevisionAloneShowTheSame) {
    const json base = {{"revision", 1}, {"phase", "connected"}, {"sentBytes", 3}};
    struct Row {
        const char* name;
        json a;
        json b;
        bool same;
    };
    for (const auto& row : {
             Row{"revision only", base, {{"revision", 9}, {"phase", "connected"}, {"sentBytes", 3}}, true},
             Row{"one value", base, {{"revision", 9}, {"phase", "connected"}, {"sentBytes", 4}}, false},
             Row{"revision missing", base, {{"phase", "connected"}, {"sentBytes", 3}}, false},
             Row{"revision in place of a member", base, {{"revision", 1}, {"phase", "connected"}, {"x", 3}}, false},
             Row{"not objects", json::array({1}), json::array({1}), false},
         }) {
        // Asked both ways round, since a check that walks the members of one side alone could miss
        // what the other has extra. The row with "x" has the same revision and member count as
        // base, so counting is not enough, and two equal arrays are still not the same because
        // they are no objects.
        EXPECT_EQ(shows_same(row.a, row.b), row.same) << row.name;
        EXPECT_EQ(shows_same(row.b, row.a), row.same) << row.name;
    }
}

TEST(TrayTests, AFailedBackendCallIsTriedAgainWithTheNextSnapshot) {
    Fixture f;
    f.backend.fail("icon", true);
    f.backend.fail("menu:toggle", true);
    f.update({{"revision", 1}, {"phase", "connected"}});
    EXPECT_EQ(f.backend.last("icon"), std::nullopt);
    // The failed icon and toggle do not keep the other calls of the same update from going out.
    EXPECT_EQ(f.backend.last("menu:status"), "Connected");
    f.backend.fail("icon", false);
    f.backend.fail("menu:toggle", false);
    // Drops the first update's calls, so that a missing status text below means it was not sent a
    // second time.
    f.backend.clear();
    // Same texts and icon: only what failed is sent again.
    f.update({{"revision", 2}, {"phase", "connected"}});
    EXPECT_EQ(f.backend.last("icon"), "on");
    EXPECT_EQ(f.backend.last("menu:toggle"), "Disconnect");
    EXPECT_EQ(f.backend.last("menu:status"), std::nullopt);
}

TEST(TrayTests, TheWelcomeRuleFollowsThePhases) {
    struct Step {
        json snapshot;
        int opened;  // openings so far
        ui::Welcome welcome;
    };
    struct Case {
        const char* name;
        ui::Welcome start;
        std::vector<Step> steps;
    };
    // Leaves the revision out; the loop below numbers the steps itself, from 1 for each case.
    const auto s = [](const char* phase, bool setup_complete = false) {
        return json{{"phase", phase}, {"setupComplete", setup_complete}};
    };
    // Signed out opens the window once, and signing in and connecting leave it shown without a
    // second opening. Set-up phases open it while setupComplete is false: "access" does, "setup"
    // with true does not. Restarting puts a shown window back to not_shown.
    const std::vector<Case> cases = {
        {"sign-in cycle",
         ui::Welcome::not_shown,
         {{s("loading"), 0, ui::Welcome::not_shown},
          {s("signedOut"), 1, ui::Welcome::shown},
          {s("signingIn"), 1, ui::Welcome::shown},
          {s("connected"), 1, ui::Welcome::shown}}},
        {"dismissed until signed out again",
         ui::Welcome::dismissed,
         {{s("signedOut"), 1, ui::Welcome::shown}, {s("connected"), 1, ui::Welcome::shown}}},
        {"set-up done", ui::Welcome::not_shown, {{s("setup", true), 0, ui::Welcome::not_shown}}},
        {"set-up needed", ui::Welcome::not_shown, {{s("access"), 1, ui::Welcome::shown}}},
        {"restart", ui::Welcome::shown, {{s("restarting"), 0, ui::Welcome::not_shown}}},
        {"other phases", ui::Welcome::not_shown, {{s("disconnected"), 0, ui::Welcome::not_shown}}},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.onboarding.welcome = c.start;
        // The dismissed case starts inside a connected session.
        if (c.start == ui::Welcome::dismissed) f.onboarding.last_phase = "connected";
        std::uint64_t revision = 0;
        for (const auto& step : c.steps) {
            json snapshot = step.snapshot;
            snapshot["revision"] = ++revision;
            f.update(snapshot);
            EXPECT_EQ(f.welcome_opened, step.opened) << c.name << " " << snapshot;
            EXPECT_EQ(f.onboarding.welcome, step.welcome) << c.name << " " << snapshot;
        }
    }
    // A dismissed onboarding stays dismissed while signed out.
    Fixture f;
    f.onboarding.welcome = ui::Welcome::dismissed;
    // The dismissed case in the table differs in the phase before: from connected, signing out
    // starts a new onboarding and opens the window, while falling back from signingIn belongs to
    // the one the user dismissed.
    f.onboarding.last_phase = "signingIn";
    f.update({{"revision", 1}, {"phase", "signedOut"}});
    EXPECT_EQ(f.welcome_opened, 0);
    EXPECT_EQ(f.onboarding.welcome, ui::Welcome::dismissed);
}

TEST(TrayTests, RestartOrUninstallWithoutErrorExitsUnlessAnUninstallRequestOwnsTheExit) {
    struct Case {
        json snapshot;
        bool uninstalling;
        int exits;
    };
    // A null error counts as no error, like a missing one, while "helperFailed" keeps the app
    // running. The fourth case would exit but for the uninstall in flight.
    for (const auto& c : {Case{{{"revision", 1}, {"phase", "uninstalled"}, {"error", nullptr}}, false, 1},
                          Case{{{"revision", 1}, {"phase", "restarting"}}, false, 1},
                          Case{{{"revision", 1}, {"phase", "uninstalled"}, {"error", "helperFailed"}}, false, 0},
                          // A status poll racing the page's uninstall must not end the app
                          // before the uninstall has removed the integrations.
                          Case{{{"revision", 1}, {"phase", "uninstalled"}}, true, 0},
                          Case{{{"revision", 1}, {"phase", "connected"}}, false, 0}}) {
        Fixture f;
        f.uninstalling = c.uninstalling;
        f.update(c.snapshot);
        EXPECT_EQ(f.exits, c.exits) << c.snapshot << " uninstalling " << c.uninstalling;
    }
}

TEST(TrayTests, ConcurrentUpdatesNeverMoveTheMenuBackwards) {
    Fixture f;
    // The fixture's visible map and observed list have no lock, so the callbacks that touch them
    // are taken out before eight threads call update.
    f.environment.visible = nullptr;
    f.environment.observe = nullptr;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs.
        threads.emplace_back([&f, t] {
            for (int i = 0; i < 200; ++i) {
                // Gives each revision from 1 to 1600 to exactly one thread: t = 0, i = 0 makes 1,
                // and t = 7, i = 199 makes 1592 + 8 = 1600. The highest is therefore known however
                // the threads interleave.
                const int revision = i * 8 + t + 1;
                f.update({{"revision", revision}, {"phase", revision % 2 ? "connected" : "disconnected"}});
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(f.state.last_revision, 1600u);
    // Revision 1600 is even: disconnected.
    EXPECT_EQ(f.backend.last("menu:toggle"), "Connect");
    EXPECT_EQ(f.state.latest->at("revision"), 1600);
}

TEST(TrayTests, TheTrafficTitleIsSetAndRemoved) {
    Fixture f;
    auto now = Traffic::Clock::time_point{} + std::chrono::hours(1);
    // Captured by reference, so moving now forward below moves the tray's clock without waiting.
    f.environment.now = [&now] { return now; };
    const auto connected = [](int revision, int received, int sent) {
        return json{{"revision", revision},       {"phase", "connected"},    {"statisticsAvailable", true},
                    {"receivedBytes", received},  {"sentBytes", sent},       {"deviceID", "D"},
                    {"connectedSince", 700000.0}, {"showTrafficSpeed", true}};
    };
    f.update(connected(1, 1000, 500));
    // A rate needs two samples, so the first snapshot shows dashes.
    EXPECT_EQ(f.backend.last("title"), "↓ —  ↑ —");
    now += std::chrono::seconds(2);
    f.update(connected(2, 4072, 1524));
    // Received: (4072 - 1000) / 2 s = 1536 B/s, shown as 1.5 KB/s with 1024 bytes to the KB. Sent:
    // (1524 - 500) / 2 s = 512 B/s, which stays in bytes.
    EXPECT_EQ(f.backend.last("title"), "↓ 1.5 KB/s  ↑ 512 B/s");
    f.update({{"revision", 3}, {"phase", "disconnected"}});
    EXPECT_EQ(f.backend.last("title"), "<none>");
}

}  // namespace
}  // namespace wrenfield::tray
