#pragma once
// The two scripts every page of the app runs before its own: the frame
// marker, and the page's client of the command bridge, a frozen
// window.__VELKO__ with the window's label, invoke, listen and unlisten for
// the two events the app sends, isFocused, setTitle and startDragging. The
// page can emit nothing; the app delivers events through a frozen function
// only the app calls.
//
// The command handler is registered only in an isolated script world of its
// own (bridge_world), and the one script of that world, the relay, is
// injected only into the top frame of a page at exactly velko://app. Any
// other page or frame of a view, whatever its scripts do, finds no handler
// to post to; the relay passes the app page's commands on through a message
// port it hands to the bridge, and the command gate still checks each one.
//
// Thread safety: pure text.
#include <string>
#include <string_view>

namespace wrenfield::page_scripts {

inline constexpr std::string_view frame_marker = "window.__VELKO_FRAME__ = \"os\";";
// A see-through window (the popover, the finished welcome card) on a screen
// without a compositor: every pixel the page leaves clear shows black there,
// so its page is drawn opaque instead, on its own background, with square
// corners and no shadow, as on a system without window transparency. A user
// style sheet, so it wins over the page's own rules without touching them.
// The surface fills the window, but not while the page measures itself: a
// height taken from the window would be measured back, so the window could
// never shrink to a smaller view (the card after the taller welcome step, the
// signed-out popover after the connected one), and a grid stretched to it
// spreads its lines apart.
inline constexpr std::string_view opaque_frame_style =
    ":root[data-surface] body { background: var(--bg) !important; }\n"
    ".pop, .complete-card { border-radius: 0 !important; box-shadow: none !important; }\n"
    ":root:not([data-measuring]) :is(.pop, .complete-card) { min-height: 100vh; }\n"
    ".onboarding-complete { padding: 0 !important; }\n";
inline constexpr std::string_view handler_name = "velko";
inline constexpr std::string_view bridge_world = "velko-bridge";

// The bridge script for the window with this label.
std::string bridge(std::string_view label);
// The relay script of the bridge's isolated world.
std::string relay();

// The expression that delivers one event with a JSON payload to the page.
std::string deliver(std::string_view event, std::string_view payload_json);

}  // namespace wrenfield::page_scripts
