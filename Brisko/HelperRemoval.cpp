#include "Brisko/HelperRemoval.h"

#include "Brisko/Brand.h"
#include "Brisko/HelperControlError.h"
#include "platform/SystemRoot.h"

// The scripts keep the launchd road of the product. On this platform they
// run GNU stat and install, and the tools that only the product's platform
// has (launchctl, plutil, codesign, pfctl, and sudo and sleep in tests) are
// named by absolute path through the tool root, so tests and the demo run
// them against recording stand-ins and a sandbox root.
namespace Brisko::HelperRemoval {

namespace detail {

std::string tool(std::string_view absolute) { return HelperRemoval::quoted(platform::toolPath(absolute).string()); }

std::string systemPath(std::string_view absolute) {
    return HelperRemoval::quoted(platform::systemPath(absolute).string());
}

std::string join(const std::vector<std::string>& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text.push_back('\n');
        text += lines[i];
    }
    return text;
}

}  // namespace detail

using namespace detail;

// Every test stands on a line of its own. Under "set -e" a failing test that
// is not the last of an && list does not end the script, so a chain such as
// [ -f x ] && [ ! -L x ] would let a linked or foreign file pass.

const std::string_view stopJobFunction =
    "stop_job() {\n"
    "  \"$launchctl\" bootout \"$1\" >/dev/null 2>&1 || true\n"
    "  remaining=60\n"
    "  while \"$launchctl\" print \"$1\" >/dev/null 2>&1; do\n"
    "    [ \"$remaining\" -gt 0 ] || return 1\n"
    "    remaining=$((remaining - 1))\n"
    "    \"$sleep\" 0.25\n"
    "  done\n"
    "}";

std::string quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

void requireOwner(std::uint32_t owner) {
    if (owner < 501 || owner > 65'535) throw HelperControlException(HelperControlError::invalidMessage);
}

std::string preamble(std::uint32_t owner) {
    const std::string uid = std::to_string(owner);
    const std::string marker = HelperRemoval::quoted(std::string(Brand::bundleId) + ":" + uid);
    const std::string statMode_(statMode);
    return join({
        "set -eu",
        "PATH=/usr/bin:/bin:/usr/sbin:/sbin",
        "export PATH",
        "umask 077",
        "[ \"$(id -u)\" = 0 ]",
        "base=" + systemPath(Brand::literal::helperBase),
        "state=" + systemPath(Brand::literal::stateDirectory),
        "daemon=" + systemPath(Brand::literal::daemonPath),
        "update_daemon=" + systemPath(Brand::literal::updateDaemonPath),
        "remove_daemon=" + systemPath(Brand::literal::removalDaemonPath),
        "runtime=" + systemPath(Brand::literal::runtimeDirectory),
        "launchctl=" + tool("/bin/launchctl"),
        "sleep=" + tool("/bin/sleep"),
        std::string(stopJobFunction),
        "check_directory() {",
        "  [ -d \"$1\" ]",
        "  [ ! -L \"$1\" ]",
        "  [ \"$(" + statMode_ + " \"$1\")\" = \"0:$2\" ]",
        "}",
        "check_owner() {",
        "  [ -f \"$1\" ]",
        "  [ ! -L \"$1\" ]",
        "  [ \"$(" + statMode_ + " \"$1\")\" = '0:600' ]",
        "  [ \"$(cat \"$1\")\" = " + marker + " ]",
        "}",
        "ensure_owned_directory() {",
        "  if [ -e \"$1\" ] || [ -L \"$1\" ]; then",
        "    check_directory \"$1\" \"$2\"",
        "    check_owner \"$1/owner\"",
        "  else",
        "    install -d -o root -g " + std::string(rootGroup) + " -m \"$2\" \"$1\"",
        "    printf '%s\\n' " + marker + " > \"$1/owner\"",
        "    chmod 600 \"$1/owner\"",
        "  fi",
        "}",
    });
}

std::string plan(std::uint32_t owner, bool automatic) {
    requireOwner(owner);
    const std::string plutil = tool("/usr/bin/plutil");
    const std::string pfctl = tool("/sbin/pfctl");
    const std::string statMode_(statMode);
    auto jobCheck = [&](const char* variable, std::string_view label, const char* program) {
        std::string v = std::string("\"$") + variable + "\"";
        return std::vector<std::string>{
            "if [ -e " + v + " ] || [ -L " + v + " ]; then",
            "  [ -f " + v + " ]",
            "  [ ! -L " + v + " ]",
            "  [ \"$(" + statMode_ + " " + v + ")\" = '0:644' ]",
            "  [ \"$(" + plutil + " -extract Label raw " + v + ")\" = " + HelperRemoval::quoted(label) + " ]",
            "  [ \"$(" + plutil + " -extract ProgramArguments.0 raw " + v + ")\" = \"$base/" + program + "\" ]",
            "  check_owner \"$base/owner\"",
            "fi",
        };
    };
    std::vector<std::string> lines = {
        "# Verify before deleting: whatever exists must carry this product's and this user's marker.",
        "for directory in \"$base\" \"$state\"; do",
        "  if [ -e \"$directory\" ] || [ -L \"$directory\" ]; then",
        "    check_directory \"$directory\" \"$([ \"$directory\" = \"$base\" ] && printf 755 || printf 700)\"",
        "    check_owner \"$directory/owner\"",
        "  fi",
        "done",
    };
    auto append = [&](const std::vector<std::string>& more) { lines.insert(lines.end(), more.begin(), more.end()); };
    append(jobCheck("daemon", Brand::bundleId, "current/Sentrel"));
    append({
        "if [ -e \"$runtime\" ] || [ -L \"$runtime\" ]; then",
        "  check_directory \"$runtime\" 755",
        "  check_owner \"$runtime/owner\"",
        "fi",
    });
    append(jobCheck("update_daemon", Brand::updateLabel, "update-worker"));
    append(jobCheck("remove_daemon", Brand::removalLabel, "remove-worker"));
    append({
        // The removal job runs this script itself and must not stop its own job.
        automatic ? std::string() : "stop_job system/" + std::string(Brand::removalLabel),
        "stop_job system/" + std::string(Brand::updateLabel),
        "stop_job system/" + std::string(Brand::bundleId),
        pfctl + " -a \"com.apple/" + std::string(Brand::bundleId) + "\" -F all >/dev/null 2>&1 || true",
        "if [ -f \"$state/pf-token\" ] && [ ! -L \"$state/pf-token\" ]; then",
        "  tok=$(cat \"$state/pf-token\" 2>/dev/null || true)",
        "  case \"$tok\" in ''|*[!0-9]*) ;; *) " + pfctl + " -X \"$tok\" >/dev/null 2>&1 || true ;; esac",
        "fi",
        "rm -f \"$daemon\"",
        "rm -f \"$update_daemon\"",
        "rm -f \"$remove_daemon\"",
        "rm -rf \"$runtime\" \"$base\" \"$state\"",
    });
    return preamble(owner) + "\n" + join(lines);
}

}  // namespace Brisko::HelperRemoval
