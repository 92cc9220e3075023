// How the app's web views draw its pages. The windows hold a small page that changes a
// few text nodes a second at most (the session clock, a snapshot's totals): WebKit's
// compositor would draw every such change as a whole frame through GL, which on a
// software renderer wakes each of its worker threads for every frame, some twenty
// times as often as drawing the changed area straight into the view's backing store.
// The pages use no effect that needs a compositor.
//
// Header only: it is for the code that links WebKit (the shell and the page's redraw
// benchmark), and the page's module itself does not.
#pragma once

#include <webkit2/webkit2.h>

namespace wrenfield::assets {

inline void set_page_drawing(WebKitSettings* settings) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace wrenfield::assets
