#pragma once
// The checks the app makes before anything else runs: who runs it, which
// home it sees, and which road its arguments choose.
//
// Thread safety: call from the main thread before the loop starts.
// Failure: check_identity answers the message to print and exit 101 with;
// a HOME that differs from the user database replaces the process image
// (once: the new process passes the check) and only returns on failure.
// Limits: arguments are compared as raw bytes.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wrenfield::startup {

inline constexpr int start_failure = 101;
inline constexpr std::string_view cleanup_argument = "--cleanup-after-trash";
inline constexpr std::string_view background_argument = "--background";
inline constexpr std::string_view url_scheme_prefix = "com.velkovpn.desktop:";
inline constexpr std::size_t url_limit = 8192;
// The tool of an app at its standard place, the one the Trash cleanup
// removes integrations for.
inline constexpr std::string_view trashed_tool_path = "/Applications/VelkoVPN.app/Contents/MacOS/velko";

// Steps 1 to 3 of start-up: refuses root, looks the home up, and re-execs
// with HOME corrected when it differs byte for byte. Answers the failure
// message, or nothing to go on.
std::optional<std::string> check_identity(const std::vector<std::string>& arguments);

// Exactly the program name and "--cleanup-after-trash".
bool is_cleanup_mode(const std::vector<std::string>& arguments);
// "--background" anywhere, the program name included.
bool is_background(const std::vector<std::string>& arguments);
// The URL callbacks among the arguments: each starting with the app's scheme
// and at most 8,192 bytes long.
std::vector<std::string> url_arguments(const std::vector<std::string>& arguments);

}  // namespace wrenfield::startup
