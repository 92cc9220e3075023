#pragma once
// The root shell script that removes the helper, the routing engine, their
// launchd jobs and folders, after checking that everything it deletes
// carries this product's and this user's root-written markers. Also the
// preamble that the install script shares.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Brisko::HelperRemoval {

// The removal script's text (lines joined by line feeds, no final one).
// With automatic, the removal job itself runs it, so its own job is not
// stopped. Throws HelperControlException(invalidMessage) for an owner
// outside 501 to 65,535.
std::string plan(std::uint32_t owner, bool automatic);

// The lines both scripts begin with; the caller checks the owner.
std::string preamble(std::uint32_t owner);

// The preamble's stop_job function.
extern const std::string_view stopJobFunction;

// Single-quotes a path for the shell, each ' written as '\''.
std::string quoted(std::string_view text);

// Throws HelperControlException(invalidMessage) unless 501 <= owner <= 65,535.
void requireOwner(std::uint32_t owner);

// Pieces of script text that the install script shares.
namespace detail {
// The quoted absolute path of a system tool (a recording stand-in in
// development builds that point VELKO_TOOL_ROOT at one).
std::string tool(std::string_view absolute);
// The quoted, sandbox-mapped form of an absolute system path.
std::string systemPath(std::string_view absolute);
// GNU stat forms of "owner:mode" and "owner:group:mode" (mode in octal
// without leading zeros).
inline constexpr std::string_view statMode = "stat -c '%u:%a'";
inline constexpr std::string_view statOwnerGroupMode = "stat -c '%u:%g:%a'";
// The group of root-owned files (wheel elsewhere, root on this platform).
inline constexpr std::string_view rootGroup = "root";
std::string join(const std::vector<std::string>& lines);
}  // namespace detail

}  // namespace Brisko::HelperRemoval
