#pragma once
// Opens a web page in the user's default browser through the desktop's URL
// opener, xdg-open (platform::toolPath, so tests and the demo point it at a
// recording stand-in). The URL travels as the one argument of an exact
// argument vector, never through a shell.
//
// - Only absolute http and https URLs with a host and no control characters
//   or blanks are handed over; anything else is refused (false) before a
//   program starts.
// - The opener is started detached (its own session, null streams), so a
//   browser that the opener waits for never holds the caller; false when it
//   could not be started. Whether a page then shows is not reported.
//
// Thread safety: stateless; any thread.
#include <string_view>

namespace platform {

bool isWebURL(std::string_view url);
bool openWebURL(std::string_view url);

}  // namespace platform
