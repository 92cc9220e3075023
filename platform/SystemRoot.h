#pragma once
// Every absolute system path (/Library/..., /Applications, /var/run/...) goes
// through systemPath(). In a development build it is placed under the sandbox
// root named by VELKO_SYSTEM_ROOT (platform/DevelopmentSettings.h), so tests
// and the demo never touch the real system; a release build has none. A root
// that is relative, or holds a line break, "<", ">" or "&", is no root.
#include <filesystem>
#include <string_view>

namespace platform {

// The sandbox root in force, or an empty path when there is none (always
// empty in a release build).
std::filesystem::path systemRoot();

// Maps an absolute system path onto the machine. Throws std::invalid_argument
// for a path that is not absolute or that contains a ".." component, so no
// caller can walk out of the sandbox root.
std::filesystem::path systemPath(std::string_view absolute);

// Maps the absolute path of a system command-line tool (/bin/launchctl, ...).
// Development builds look for it under VELKO_TOOL_ROOT first, where tests and
// the demo keep recording stand-in tools; release builds use the path as is.
std::filesystem::path toolPath(std::string_view absolute);

}  // namespace platform
