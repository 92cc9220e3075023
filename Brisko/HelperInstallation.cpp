/*
 * Builds the text of the root shell script that installs the helper and the routing engine; it
 * runs none of it. script() hashes the two executables in the resources folder and hands paths and
 * digests to plan(), which checks its arguments before it assembles text. The result is the
 * preamble shared with HelperRemoval, which defines the shell variables and functions, followed by
 * the install steps that use them. Those steps copy into a stage, check the copies, stop the old
 * job, swap the release and wait for the new helper to answer; until then an exit trap can undo
 * the swap.
 */
#include "Brisko/HelperInstallation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "Brisko/Brand.h"
#include "Brisko/HelperControlError.h"
#include "Brisko/HelperRemoval.h"
#include "Brisko/SetupIdentity.h"
#include "platform/DevelopmentSettings.h"
#include "platform/Sha256.h"
#include "platform/SystemRoot.h"

namespace Brisko::HelperInstallation {
namespace {

using namespace HelperRemoval::detail;

// Being noreturn, it can stand as the whole branch of a failed check, with no return after it.
[[noreturn]] void invalidMessage() { throw HelperControlException(HelperControlError::invalidMessage); }

// Accepts only lowercase hex, since the script compares the digest as text with what shasum
// prints, which is lowercase. The script also puts digests between plain single quotes without
// quoted(), so this check is what keeps a quote or a space out of them.
bool isDigest(std::string_view text) {
    // A SHA-256 digest has 32 bytes, two hex digits each.
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Looks at the text alone, not at the disk. A relative path would depend on the directory the root
// shell starts in, and a NUL would cut the path short wherever it is passed on as a C string.
bool isExecutablePath(std::string_view path) {
    return path.starts_with('/') && path.find('\0') == std::string_view::npos;
}

// The digest of an executable whose size lies within the bounds, hashed
// from the descriptor whose size was checked.
std::string pinnedDigest(const std::filesystem::path& file, off_t largest) {
    // Opening comes before every check, so the type, the size and the digest all concern one file
    // even if the path is replaced meanwhile.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + file.string());
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved first, because close() may overwrite errno.
        int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "cannot read " + file.string());
    }
    // Opening a directory for reading succeeds, so the type is tested here. Both bounds are
    // inclusive: a file of 1,000 bytes passes and one of 999 is refused.
    if (!S_ISREG(st.st_mode) || st.st_size < 1'000 || st.st_size > largest) {
        ::close(fd);
        // This throws outside the try block below, hence the close just before it.
        invalidMessage();
    }
    try {
        auto digest = platform::sha256File(fd);
        ::close(fd);
        return platform::toHex(digest);
    } catch (...) {
        ::close(fd);
        throw;
    }
}

}  // namespace

// A view of the same literal, not a second copy of the text. HelperRemoval's view is built from a
// literal as a constant, so it is ready before this one is initialized, whichever source file
// starts first.
const std::string_view stopJobFunction = HelperRemoval::stopJobFunction;

// With automatic false the script also stops the removal job. The owner's range is checked inside
// HelperRemoval::plan.
std::string uninstallPlan(std::uint32_t owner) { return HelperRemoval::plan(owner, false); }

// Tests the owner and the folder before it reads any file, so a bad request costs no hashing. The
// digests are taken now but compared when the script runs: an executable that changes in between
// fails the comparison and ends the install.
std::string script(const std::filesystem::path& resources, std::uint32_t owner, std::string_view team) {
    HelperRemoval::requireOwner(owner);
    if (!resources.is_absolute()) invalidMessage();
    auto helper = resources / "Sentrel";
    auto core = resources / "vpn-plovek";
    // The upper bounds, 20,000,000 bytes here and 200,000,000 for the core, also limit how much is
    // hashed.
    std::string helperHash = pinnedDigest(helper, 20'000'000);
    std::string coreHash = pinnedDigest(core, 200'000'000);
    return plan(helper.string(), core.string(), helperHash, coreHash, owner, team);
}

// Can be called without script(), so it repeats the owner check and tests the digests' form
// itself. A refused argument throws before any script text exists; there is no partial result.
std::string plan(std::string_view helper, std::string_view core, std::string_view helperHash, std::string_view coreHash,
                 std::uint32_t owner, std::string_view team) {
    HelperRemoval::requireOwner(owner);
    if (!isExecutablePath(helper) || !isExecutablePath(core)) invalidMessage();
    if (!isDigest(helperHash) || !isDigest(coreHash)) invalidMessage();
    // The explicit-requirement form of codesign -R: "=" and the text.
    auto explicitRequirement = [&](std::string_view identifier) {
        std::string text = "=";
        text += SetupIdentity::requirement(identifier, team);
        return HelperRemoval::quoted(text);
    };
    // The requirement becomes one quoted shell word, whatever characters it holds, and each
    // executable is checked against its own identifier.
    const std::string helperRequirement = explicitRequirement(Brand::helperIdentifier);
    const std::string coreRequirement = explicitRequirement(Brand::routingIdentifier);

    // Plain digits, since the owner is an integer. The same text is written to the release's owner
    // file, compared with that file at the next install, and given to sudo as '#501' for owner
    // 501, where the # marks a numeric user.
    const std::string uid = std::to_string(owner);
    const std::string label(Brand::bundleId);
    const std::string group(rootGroup);
    // Copied into strings because + does not join a literal and a string_view. The second form
    // decides about the shared parent: 0:0:755 is accepted, 0:0:700 is opened to 755 if it is
    // empty or the base carries the right marker, and another result such as 0:0:775 exits with 1.
    const std::string statMode_(statMode), statOwnerGroupMode_(statOwnerGroupMode);
    // tool() returns words that are already quoted, so these four go into the script as they are;
    // quoting them again would make the quotes part of the name.
    const std::string plutil = tool("/usr/bin/plutil");
    const std::string shasum = tool("/usr/bin/shasum");
    const std::string codesign = tool("/usr/bin/codesign");
    // Runs the new helper's --check as the installing user instead of root. The loop gives up with
    // status 70 at the 120th failed try, after 119 pauses of 0.25 seconds, about 30 seconds plus
    // the time the checks take.
    const std::string sudo = tool("/usr/bin/sudo");
    // The launchd job runs the mapped release path, the same text that the
    // removal script compares with.
    const std::string program = platform::systemPath(Brand::literal::helperInstall).string() + "/Sentrel";
    // Left unquoted, like program, because it goes between property list tags, where shell quotes
    // would become part of the value. The parent is quoted where the script assigns it.
    const std::string workingDirectory = platform::systemPath(Brand::literal::stateDirectory).string();
    const std::string parent = platform::systemPath("/Library/PrivilegedHelperTools").string();
    // The paths land in shell words and in the job's property list, which a
    // heredoc writes as it stands: a line break could end the heredoc and run
    // the rest as root, and markup would change the job. Such a value is
    // refused, never escaped into something else.
    for (std::string_view value :
         {helper, core, std::string_view(program), std::string_view(workingDirectory), std::string_view(parent)}) {
        // The .sig paths need no test of their own: they are the helper and core paths plus a
        // plain suffix.
        if (!platform::safeForScriptsAndPropertyLists(value)) invalidMessage();
    }

    // Three flags steer cleanup. With stopped=1 alone, the old release is still in place and only
    // its job is started again. With changed=1, the new release is removed and .previous and the
    // saved property list return; on a first install neither exists, so the job file is deleted.
    // committed=1 turns both off, and so must come after the helper's answer and before .previous
    // is deleted. Each flag's place in the order matters. In the property list, Umask 63 is
    // decimal for octal 077, the preamble's own umask.
    std::vector<std::string> lines = {
        "# The shared parent: install -d would give missing parents the restrictive umask.",
        "parent=" + HelperRemoval::quoted(parent),
        "if [ -e \"$parent\" ] || [ -L \"$parent\" ]; then",
        "  [ -d \"$parent\" ]",
        "  [ ! -L \"$parent\" ]",
        "  case \"$(" + statOwnerGroupMode_ + " \"$parent\")\" in",
        "    0:0:755) ;;",
        "    0:0:700)",
        "      # Left by an earlier uninstall; never expose entries that carry no marker.",
        "      contents=$(find \"$parent\" -mindepth 1 -maxdepth 1 -print -quit)",
        "      if [ -n \"$contents\" ]; then",
        "        check_directory \"$base\" 755",
        "        check_owner \"$base/owner\"",
        "      fi",
        "      chmod 755 \"$parent\"",
        "      ;;",
        "    *) exit 1 ;;",
        "  esac",
        "else",
        "  install -d -o root -g " + group + " -m 755 \"$parent\"",
        "fi",
        "ensure_owned_directory \"$base\" 755",
        "ensure_owned_directory \"$state\" 700",
        "ensure_owned_directory \"$runtime\" 755",
        "# No update or removal transaction may be under way.",
        "[ ! -e \"$update_daemon\" ]",
        "[ ! -L \"$update_daemon\" ]",
        "[ ! -e \"$remove_daemon\" ]",
        "[ ! -L \"$remove_daemon\" ]",
        "# An existing release must belong to the same user.",
        "if [ -e \"$base/current\" ] || [ -L \"$base/current\" ]; then",
        "  check_directory \"$base/current\" 755",
        "  [ -f \"$base/current/owner\" ]",
        "  [ ! -L \"$base/current/owner\" ]",
        "  [ \"$(" + statMode_ + " \"$base/current/owner\")\" = '0:600' ]",
        "  [ \"$(cat \"$base/current/owner\")\" = '" + uid + "' ]",
        "fi",
        "# An existing job must be this product's, and come with a release.",
        "if [ -e \"$daemon\" ] || [ -L \"$daemon\" ]; then",
        "  [ -f \"$daemon\" ]",
        "  [ ! -L \"$daemon\" ]",
        "  [ \"$(" + statMode_ + " \"$daemon\")\" = '0:644' ]",
        "  [ \"$(" + plutil + " -extract Label raw \"$daemon\")\" = " + HelperRemoval::quoted(label) + " ]",
        "  [ -d \"$base/current\" ]",
        "fi",
        "# A recovery copy of an interrupted install must be dealt with first.",
        "[ ! -e \"$base/.previous\" ]",
        "[ ! -L \"$base/.previous\" ]",
        "stage=$(mktemp -d \"$base/.install.XXXXXXXX\")",
        "committed=0",
        "changed=0",
        "stopped=0",
        "# Runs on every exit: rolls a swapped but unconfirmed release back, and",
        "# starts the previous job again when the install failed after stopping it.",
        "cleanup() {",
        "  result=$?",
        "  if [ \"$changed\" = 1 ] && [ \"$committed\" = 0 ]; then",
        "    stop_job system/" + label + " || exit \"$result\"",
        "    rm -rf \"$base/current\"",
        "    if [ -d \"$base/.previous\" ]; then mv \"$base/.previous\" \"$base/current\"; fi",
        "    if [ -f \"$stage/previous.plist\" ]; then",
        "      install -o root -g " + group + " -m 644 \"$stage/previous.plist\" \"$daemon\"",
        "      \"$launchctl\" bootstrap system \"$daemon\" || true",
        "    else rm -f \"$daemon\"; fi",
        "  elif [ \"$stopped\" = 1 ] && [ \"$committed\" = 0 ] && [ -f \"$daemon\" ]; then",
        "    \"$launchctl\" bootstrap system \"$daemon\" || true",
        "  fi",
        "  rm -rf \"$stage\"",
        "  exit \"$result\"",
        "}",
        "trap cleanup EXIT",
        "install -o root -g " + group + " -m 755 " + HelperRemoval::quoted(helper) + " \"$stage/Sentrel\"",
        "install -o root -g " + group + " -m 755 " + HelperRemoval::quoted(core) + " \"$stage/vpn-plovek\"",
        "# The detached signatures travel with the executables they seal.",
        "if [ -f " + HelperRemoval::quoted(std::string(helper) + ".sig") + " ]; then install -o root -g " + group +
            " -m 644 " + HelperRemoval::quoted(std::string(helper) + ".sig") + " \"$stage/Sentrel.sig\"; fi",
        "if [ -f " + HelperRemoval::quoted(std::string(core) + ".sig") + " ]; then install -o root -g " + group +
            " -m 644 " + HelperRemoval::quoted(std::string(core) + ".sig") + " \"$stage/vpn-plovek.sig\"; fi",
        "# The copies must be the files whose digests were pinned.",
        "[ \"$(" + shasum + " -a 256 \"$stage/Sentrel\" | awk '{print $1}')\" = '" + std::string(helperHash) + "' ]",
        "[ \"$(" + shasum + " -a 256 \"$stage/vpn-plovek\" | awk '{print $1}')\" = '" + std::string(coreHash) + "' ]",
        codesign + " --verify --strict -R " + helperRequirement + " \"$stage/Sentrel\"",
        codesign + " --verify --strict -R " + coreRequirement + " \"$stage/vpn-plovek\"",
        "printf '%s\\n' '" + uid + "' > \"$stage/owner\"",
        "chmod 600 \"$stage/owner\"",
        "cat > \"$stage/daemon.plist\" <<'KESTROW_PLIST'",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
        "<plist version=\"1.0\"><dict>",
        "<key>Label</key><string>" + label + "</string>",
        "<key>AssociatedBundleIdentifiers</key><array><string>" + label + "</string></array>",
        "<key>ProgramArguments</key><array><string>" + program + "</string></array>",
        "<key>RunAtLoad</key><true/><key>KeepAlive</key><true/>",
        "<key>AbandonProcessGroup</key><false/><key>ExitTimeOut</key><integer>8</integer>",
        "<key>ThrottleInterval</key><integer>5</integer><key>Umask</key><integer>63</integer>",
        "<key>WorkingDirectory</key><string>" + workingDirectory + "</string>",
        "<key>StandardOutPath</key><string>/dev/null</string><key>StandardErrorPath</key><string>/dev/null</string>",
        "</dict></plist>",
        "KESTROW_PLIST",
        plutil + " -lint \"$stage/daemon.plist\" >/dev/null",
        "if [ -f \"$daemon\" ]; then cp -p \"$daemon\" \"$stage/previous.plist\"; fi",
        "stopped=1",
        "stop_job system/" + label,
        "# Swap the release; from here on a failure rolls back.",
        "if [ -d \"$base/current\" ]; then mv \"$base/current\" \"$base/.previous\"; fi",
        "changed=1",
        "mkdir -m 755 \"$base/current\"",
        "for file in Sentrel vpn-plovek owner; do mv \"$stage/$file\" \"$base/current/$file\"; done",
        "for file in Sentrel.sig vpn-plovek.sig; do",
        "  if [ -f \"$stage/$file\" ]; then mv \"$stage/$file\" \"$base/current/$file\"; fi",
        "done",
        "install -o root -g " + group + " -m 644 \"$stage/daemon.plist\" \"$daemon\"",
        "\"$launchctl\" bootstrap system \"$daemon\"",
        "# Bootstrapping only registers the job: keep the old release until the new",
        "# helper answers its installing user on the control socket.",
        "attempts=0",
        "until " + sudo + " -u '#" + uid + "' -- \"$base/current/Sentrel\" --check; do",
        "  attempts=$((attempts + 1))",
        "  [ \"$attempts\" -lt 120 ] || exit 70",
        "  \"$sleep\" 0.25",
        "done",
        "committed=1",
        "rm -rf \"$base/.previous\"",
    };
    // The preamble must come first: it turns on "set -eu", which makes each bare test line end the
    // script when it fails, and defines $base, $daemon, stop_job and the check functions. join()
    // adds no final line feed, hence the one between.
    return HelperRemoval::preamble(owner) + "\n" + join(lines);
}

}  // namespace Brisko::HelperInstallation
