/*
 * Pins down by example which page addresses and window labels the gate accepts, with near misses
 * that it must refuse.
 */
#include "desktop/app/Gate.h"

#include <gtest/gtest.h>

namespace wrenfield::gate {
namespace {

// Path, query and fragment are free, but the scheme and host must match exactly, and a port or
// user part is enough for refusal.
TEST(GateTests, OnlyTheExactAppOrigin) {
    struct Case {
        const char* uri;
        bool accepted;
    };
    for (const Case c :
         {Case{"velko://app/index.html", true}, Case{"velko://app/", true}, Case{"velko://app/index.html?x=1#y", true},
          Case{"http://velko.localhost/", false}, Case{"https://velko.localhost/index.html", false},
          Case{"velko://velko.localhost/", false}, Case{"velko://app:1/", false}, Case{"velko://app:443/", false},
          Case{"velko://other/", false}, Case{"velko://user@app/", false}, Case{"velko://user:pw@app/", false},
          Case{"velko://app.evil/", false}, Case{"velkox://app/", false}, Case{"file:///app/", false},
          Case{"about:blank", false}, Case{"", false}, Case{"velko:app", false}, Case{"not a url", false}}) {
        EXPECT_EQ(is_app_origin(c.uri), c.accepted) << c.uri;
    }
}

TEST(GateTests, OnlyTheThreeWindows) {
    for (const char* label : {"main", "settings", "welcome"}) EXPECT_TRUE(is_window_label(label));
    // Labels are compared as they are: neither case nor a trailing space is forgiven.
    for (const char* label : {"Main", "other", "", "main "}) EXPECT_FALSE(is_window_label(label));
    // The right label alone is not enough when the second argument is null.
    EXPECT_FALSE(local_on_main("main", nullptr));
}

}  // namespace
}  // namespace wrenfield::gate
