/*
 * Feeds tray events to Clicks one step at a time, and after each step compares the callbacks it
 * made and whether it reports a menu as showing. Earlier steps matter, because an open menu
 * silences later clicks until it is closed or its opener leaves.
 */
#include "desktop/app/TrayClicks.h"

#include <gtest/gtest.h>

#include <vector>

namespace wrenfield::tray {
namespace {

// The callbacks capture this, so a Recorder must stay where it was built; a copy would write to
// the first one's calls. That list is declared before clicks, so it outlives it.
struct Recorder {
    std::vector<std::string> calls;
    Clicks clicks{Clicks::Actions{
        [this](int x, int y) { calls.push_back("toggle " + std::to_string(x) + "," + std::to_string(y)); },
        [this] { calls.push_back("hide"); },
        [this](int x, int y) { calls.push_back("menu " + std::to_string(x) + "," + std::to_string(y)); },
    }};
};

TEST(TrayClicksTests, ClicksToggleOrShowTheMenuAndAreIgnoredWhileItShows) {
    struct Step {
        std::function<void(Clicks&)> event;
        std::vector<std::string> calls;  // added by this step
        bool showing;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // Asking for the app's own menu does not yet count as showing; that starts at own_menu_opened,
    // which hides a second time. With a host's menu the bus name matters: after ":1.9" opens it,
    // losing ":1.8" changes nothing, while losing ":1.9" releases it without a menu_closed.
    const std::vector<Case> cases = {
        {"left clicks toggle",
         {{[](Clicks& c) { c.activate(1400, 4); }, {"toggle 1400,4"}, false},
          {[](Clicks& c) { c.activate(1400, 4); }, {"toggle 1400,4"}, false}}},
        {"middle click does nothing", {{[](Clicks& c) { c.secondary_activate(); }, {}, false}}},
        {"host opens the exported menu",
         {{[](Clicks& c) { c.menu_opened(":1.7"); }, {"hide"}, true},
          {[](Clicks& c) { c.activate(10, 10); }, {}, true},
          {[](Clicks& c) { c.context_menu(10, 10); }, {}, true},
          {[](Clicks& c) { c.menu_closed(":1.7"); }, {}, false},
          {[](Clicks& c) { c.activate(10, 10); }, {"toggle 10,10"}, false}}},
        {"a host that only asks gets the app's own menu",
         {{[](Clicks& c) { c.context_menu(30, 5); }, {"hide", "menu 30,5"}, false},
          {[](Clicks& c) { c.own_menu_opened(); }, {"hide"}, true},
          {[](Clicks& c) { c.activate(30, 5); }, {}, true},
          {[](Clicks& c) { c.own_menu_closed(); }, {}, false}}},
        {"an opener that leaves the bus releases the menu",
         {{[](Clicks& c) { c.menu_opened(":1.9"); }, {"hide"}, true},
          {[](Clicks& c) { c.owner_gone(":1.8"); }, {}, true},
          {[](Clicks& c) { c.owner_gone(":1.9"); }, {}, false},
          {[](Clicks& c) { c.activate(1, 2); }, {"toggle 1,2"}, false}}},
    };
    for (const auto& c : cases) {
        Recorder r;
        std::size_t seen = 0;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            c.steps[i].event(r.clicks);
            // Takes just this step's calls: if step 0 recorded two, seen is 2 and step 1 is
            // compared from index 2 on. The slice must be copied before seen moves forward.
            const std::vector<std::string> added(r.calls.begin() + static_cast<long>(seen), r.calls.end());
            seen = r.calls.size();
            EXPECT_EQ(added, c.steps[i].calls) << c.name << " step " << i;
            EXPECT_EQ(r.clicks.showing_menu(), c.steps[i].showing) << c.name << " step " << i;
        }
    }
}

}  // namespace
}  // namespace wrenfield::tray
