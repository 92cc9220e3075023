#pragma once
// The two scripts every page of the app runs before its own: the frame
// marker, and the page's client of the command bridge, a frozen
// window.__VELKO__ with the window's label, invoke, listen and unlisten for
// the two events the app sends, isFocused, setTitle and startDragging. The
// page can emit nothing; the app delivers events through a frozen function
// only the app calls.
//
// Thread safety: pure text.
#include <string>
#include <string_view>

namespace wrenfield::page_scripts {

inline constexpr std::string_view frame_marker = "window.__VELKO_FRAME__ = \"os\";";
inline constexpr std::string_view handler_name = "velko";

// The bridge script for the window with this label.
std::string bridge(std::string_view label);

// The expression that delivers one event with a JSON payload to the page.
std::string deliver(std::string_view event, std::string_view payload_json);

}  // namespace wrenfield::page_scripts
