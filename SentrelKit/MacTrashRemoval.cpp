/*
 * Removes the helper after the application bundle has been moved to the Trash. While the bundle is
 * installed, repeated ticks keep a record of its owner, device, inode and bookmark; once it is
 * gone and the bookmark leads into the Trash for 10 seconds, dispatch installs a launchd job
 * running a copy of the helper. run then lets the trashed application clean up as its owner and
 * executes the removal script. The record file is what links these stages, and confirmed is
 * repeated at each of them because the user may act in between.
 */
#include "SentrelKit/MacTrashRemoval.h"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "Brisko/Brand.h"
#include "Brisko/HelperRemoval.h"
#include "Brisko/SignedUpdate.h"
#include "Brisko/TrashedApplication.h"
#include "SentrelKit/HelperFailure.h"
#include "SentrelKit/HelperPaths.h"
#include "SentrelKit/LaunchdPropertyList.h"
#include "SentrelKit/MacNetwork.h"
#include "SentrelKit/MacUpdateInstaller.h"
#include "SentrelKit/OwnedPath.h"
#include "platform/AtomicFile.h"
#include "platform/UserAccount.h"

namespace SentrelKit {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void setupRequired() { throw HelperFailureException(HelperFailure::setupRequired); }
[[noreturn]] void busy() { throw HelperFailureException(HelperFailure::busy); }

// Links are not followed, so a dangling one counts as present. So does a path whose status cannot
// be read, since its type is then none rather than not_found.
bool present(const fs::path& path) {
    std::error_code ignored;
    return fs::symlink_status(path, ignored).type() != fs::file_type::not_found;
}

// The job's property list and both launchctl remove commands must use this same label.
std::string removalLabel() { return std::string(Brisko::Brand::bundleId) + ".remove"; }

// A missing key, a wrong type or bad Base64 throws, so a half-filled record is never returned.
MacTrashRemoval::Record decode(const std::string& text) {
    const auto json = nlohmann::json::parse(text);
    MacTrashRemoval::Record record;
    record.owner = json.at("owner").get<std::uint32_t>();
    record.device = json.at("device").get<std::int32_t>();
    record.inode = json.at("inode").get<std::uint64_t>();
    auto bytes = Brisko::decodeBase64Text(json.at("bookmark").get<std::string>());
    if (!bytes) throw std::invalid_argument("the bookmark is no Base64");
    record.bookmark = *bytes;
    return record;
}

}  // namespace

// The lookups run when the functions are called, so each confirmation sees the console user of
// that moment.
MacTrashRemoval::System MacTrashRemoval::System::defaults() {
    System system;
    system.consoleUser = [] { return MacNetwork::consoleUID(); };
    system.home = [](uid_t uid) -> std::optional<fs::path> {
        auto found = platform::lookupHome(uid);
        if (!found.home) return std::nullopt;
        return fs::path(*found.home);
    };
    return system;
}

fs::path MacTrashRemoval::record() { return HelperPaths::state() / "application-bookmark.json"; }
fs::path MacTrashRemoval::daemon() { return Brisko::Brand::removalDaemonPath(); }
fs::path MacTrashRemoval::worker() { return MacUpdateInstaller::base() / "remove-worker"; }

// Returns a reference to the one static value, so assigning through it changes the limit for the
// whole process.
std::chrono::milliseconds& MacTrashRemoval::cleanupLimit() {
    static std::chrono::milliseconds limit{120'000};
    return limit;
}

// Directory and file are checked for owner 0 before the content is read. A file over 65,535 bytes
// becomes setupRequired; other read errors pass through.
MacTrashRemoval::Record MacTrashRemoval::readRecord() {
    OwnedPath::check(HelperPaths::state(), true, 0);
    OwnedPath::check(record(), false, 0);
    std::string text;
    try {
        text = platform::readFile(record(), 65'535);
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::file_too_large) setupRequired();
        throw;
    }
    return decode(text);
}

void MacTrashRemoval::writeRecord(const Record& value) {
    nlohmann::json json;
    json["owner"] = value.owner;
    json["device"] = value.device;
    json["inode"] = value.inode;
    json["bookmark"] = Brisko::encodeBase64(value.bookmark);
    platform::writeFileAtomically(record(), json.dump(), 0600);
    if (::chmod(record().c_str(), 0600) != 0) throw std::system_error(errno, std::generic_category(), "record mode");
}

// Changes nothing: it returns the trashed path or throws. busy stands for conditions that may
// pass, an update under way or another console user; setupRequired for a record that does not fit.
fs::path MacTrashRemoval::confirmed(const Record& value, const System& system) {
    if (present(MacUpdateInstaller::daemon())) busy();
    const auto console = system.consoleUser();
    if (!console || *console != value.owner) busy();
    const fs::path resolved = Brisko::TrashedApplication::resolve(value.bookmark);
    // Ordinary macOS accounts start at uid 501, so root and system accounts are refused before the
    // home lookup.
    if (value.owner < 501 || value.owner > 65535) setupRequired();
    const auto home = system.home(value.owner);
    if (!home) setupRequired();
    const bool inTrash = Brisko::TrashedApplication::confirmed(resolved, Brisko::Brand::appPath(), *home, value.owner);
    struct stat st {};
    // The path alone is not enough: device and inode must equal the recorded ones. With inode 4711
    // on record, a like-named bundle with inode 4712 is refused, as is a copy on another volume.
    // The casts match the record's field types.
    if (!inTrash || ::lstat(resolved.c_str(), &st) != 0 || static_cast<std::int32_t>(st.st_dev) != value.device ||
        static_cast<std::uint64_t>(st.st_ino) != value.inode)
        setupRequired();
    return resolved;
}

void MacTrashRemoval::dispatch(std::uint32_t owner, const System& system) {
    const Record value = readRecord();
    if (value.owner != owner) setupRequired();
    confirmed(value, system);
    OwnedPath::check(MacUpdateInstaller::base(), true, 0);
    OwnedPath::check(daemon().parent_path(), true, 0);
    // copy_file fails on an existing target, so a worker left from an earlier attempt is checked
    // and removed first.
    if (present(worker())) {
        OwnedPath::check(worker(), false, 0);
        fs::remove(worker());
    }
    const fs::path installed = HelperPaths::install() / "Sentrel";
    OwnedPath::check(installed, false, 0);
    fs::copy_file(installed, worker());
    LaunchdPropertyList job;
    job.label = removalLabel();
    job.programArguments = {worker().string(), "--remove-after-trash"};
    // launchd waits at least 60 seconds between two starts of the job.
    job.throttleInterval = 60;
    platform::writeFileAtomically(daemon(), job.xml(), 0644);
    if (::chmod(daemon().c_str(), 0644) != 0) setupRequired();
    try {
        MacUpdateInstaller::command("/bin/launchctl", {"bootstrap", "system", daemon().string()});
    } catch (...) {
        // The property list must not stay behind: tick takes its presence as a removal under way
        // and would stop checking. The error code overload keeps a failed removal from replacing
        // the original exception.
        std::error_code ignored;
        fs::remove(daemon(), ignored);
        throw;
    }
}

void MacTrashRemoval::run(const System& system) {
    if (::geteuid() != 0) setupRequired();
    const Record value = readRecord();
    fs::path trashed;
    try {
        trashed = confirmed(value, system);
    } catch (const std::exception&) {
        // The bundle left the Trash, another user holds the console, or an
        // update runs: the job retires and touches nothing else.
        std::error_code ignored;
        // Removing the property list lets tick resume its checks. Unloading the job comes last
        // because it can stop this very process.
        fs::remove(daemon(), ignored);
        try {
            OwnedPath::check(worker(), false, 0);
            fs::remove(worker(), ignored);
        } catch (const std::exception&) {}
        try {
            MacUpdateInstaller::command("/bin/launchctl", {"remove", removalLabel()});
        } catch (const std::exception&) {}
        return;
    }
    const std::string uid = std::to_string(value.owner);
    // asuser enters the owner's launchd context and sudo drops from root to that uid, with #
    // marking it as a number: owner 501 gives "asuser 501 /usr/bin/sudo -H -u #501 --" and then
    // the program.
    const auto status = MacUpdateInstaller::toolStatus(
        "/bin/launchctl",
        {"asuser", uid, "/usr/bin/sudo", "-H", "-u", "#" + uid, "--",
         (trashed / "Contents" / "MacOS" / "Wrenfield").string(), "--cleanup-after-trash"},
        cleanupLimit());
    if (!status) busy();                // still running at the limit: it was stopped
    if (*status != 0) setupRequired();  // the app refused or failed its cleanup
    // The cleanup may have taken up to two minutes, time enough for the bundle to be put back or
    // an update to begin.
    confirmed(value, system);
    // The final line unloads the job this script runs under, so it has to follow all other steps.
    const std::string script = Brisko::HelperRemoval::plan(value.owner, true) + "\nrm -f '" + daemon().string() +
                               "'\nlaunchctl remove " + removalLabel() + "\n";
    MacUpdateInstaller::command("/bin/sh", {"-c", script});
}

MacTrashMonitor::MacTrashMonitor(std::uint32_t owner, MacTrashRemoval::System system)
    : owner_(owner), system_(std::move(system)) {}

void MacTrashMonitor::tick(std::chrono::system_clock::time_point now) {
    using namespace std::chrono_literals;
    // Without a pending removal, checks run every 30 seconds. While one is pending each call goes
    // through; otherwise the 10 second wait would end only at the 30 second mark.
    if (!pendingSince_ && now < nextCheck_) return;
    nextCheck_ = now + 30s;
    if (present(MacTrashRemoval::daemon()) || present(MacUpdateInstaller::daemon())) {
        pendingSince_.reset();
        verifiedIdentity_.reset();
        return;
    }
    const fs::path installed = Brisko::Brand::appPath();
    struct stat st {};
    if (::lstat(installed.c_str(), &st) == 0) {
        pendingSince_.reset();
        // Only a real directory owned by root or the owner is recorded; a link at that path is not
        // followed.
        if (!S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != owner_)) {
            verifiedIdentity_.reset();
            return;
        }
        const std::pair<std::int32_t, std::uint64_t> identity{static_cast<std::int32_t>(st.st_dev),
                                                              static_cast<std::uint64_t>(st.st_ino)};
        // The same device and inode were already verified. A replaced bundle has another inode and
        // is recorded anew.
        if (verifiedIdentity_ == identity) return;
        std::string info;
        try {
            // The owner may write the bundle: a link, a FIFO or another
            // user's file there is refused without waiting on it.
            info = platform::readFileOwnedBy(installed / "Contents" / "Info.plist", {0, owner_}, 1024 * 1024);
        } catch (const std::exception&) {
            return;
        }
        if (Brisko::TrashedApplication::propertyListString(info, "CFBundleIdentifier") != Brisko::Brand::bundleId)
            return;
        try {
            const auto existing = MacTrashRemoval::readRecord();
            // A matching record is kept as it is, which saves a write after each restart.
            if (existing.inode == identity.second && existing.device == identity.first && existing.owner == owner_) {
                verifiedIdentity_ = identity;
                return;
            }
        } catch (const std::exception&) {
            // None yet, or none to trust: written below.
        }
        try {
            MacTrashRemoval::writeRecord(
                {owner_, identity.first, identity.second, Brisko::TrashedApplication::bookmark(installed)});
            verifiedIdentity_ = identity;
        } catch (const std::exception&) {
            // The next check tries again.
        }
        return;
    }
    verifiedIdentity_.reset();
    MacTrashRemoval::Record value;
    try {
        value = MacTrashRemoval::readRecord();
    } catch (const std::exception&) {
        pendingSince_.reset();
        return;
    }
    if (value.owner != owner_) return;
    try {
        MacTrashRemoval::confirmed(value, system_);
    } catch (const std::exception&) {
        pendingSince_.reset();
        return;
    }
    // Keeps the first sighting, so the 10 seconds must pass without a failed confirmation; each
    // failure above clears it.
    if (!pendingSince_) pendingSince_ = now;
    if (now - *pendingSince_ < 10s) return;
    if (now < nextAttempt_) return;
    // Set before the attempt so that a failure counts too. With a tick each second and a failure
    // at 10 s, the next check at 40 s starts a new wait, 50 s is still too early, and the retry
    // comes at 70 s.
    nextAttempt_ = now + 60s;
    try {
        MacTrashRemoval::dispatch(value.owner, system_);
    } catch (const std::exception&) {
        pendingSince_.reset();
    }
}

}  // namespace SentrelKit
