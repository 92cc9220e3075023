/*
 * Stages an update on disk and installs it from a separate root process started by launchd.
 * createStage claims the stage folder and writes the plan, unpack fills it and sets the journal to
 * "prepared", dispatch adds the app's process id and starts the worker, and run carries out the
 * transaction there. The steps share no memory: the plan, the journal and the result file carry
 * the state between processes, so their order and the moment each is written matter. The stage and
 * the job file are removed last, once the result is recorded.
 */
#include "SentrelKit/MacUpdateInstaller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Brisko/Brand.h"
#include "Brisko/SetupIdentity.h"
#include "Brisko/TrashedApplication.h"
#include "SentrelKit/HelperFailure.h"
#include "SentrelKit/HelperPaths.h"
#include "SentrelKit/HelperRelease.h"
#include "SentrelKit/LaunchdJob.h"
#include "SentrelKit/LaunchdPropertyList.h"
#include "SentrelKit/OwnedPath.h"
#include "SentrelKit/UpdateArchive.h"
#include "SentrelKit/UpdateTransaction.h"
#include "platform/AtomicFile.h"
#include "platform/FileVolume.h"
#include "platform/ProcessRunner.h"
#include "platform/SystemRoot.h"
#include "platform/UniqueFd.h"

namespace SentrelKit {

// Gives the exit code, or 128 plus the signal for a tool that was killed, so signal 9 gives 137.
// nullopt means that the deadline passed. A tool that could not be started throws
// CommandLaunchError, which keeps "never ran" apart from "ran and failed".
std::optional<int> MacUpdateInstaller::toolStatus(const std::string& executable,
                                                  const std::vector<std::string>& arguments,
                                                  std::chrono::milliseconds deadline) {
    platform::ProcessRequest request;
    try {
        request.executable = platform::toolPath(executable).string();
    } catch (const std::invalid_argument& error) {
        throw CommandLaunchError(error.what());
    }
    request.arguments = arguments;
    // The tool gets this fixed environment and not the caller's, so its behaviour does not depend
    // on how the helper was started.
    request.environment = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=/var/root", "LANG=en_US.UTF-8"};
    request.workingDirectory = "/";
    // Nothing is read, so no pipe is made: a tool that leaves a process
    // behind (`sudo -b`) would keep a pipe open, and the run would last as
    // long as what it left.
    request.streams = platform::ProcessStreams::nullDevice;
    request.deadline = deadline == noTimeLimit ? platform::Deadline::never() : platform::Deadline::after(deadline);
    auto result = platform::runProcess(request);
    switch (result.failure) {
        case platform::ProcessFailure::invalidRequest:
        case platform::ProcessFailure::spawnFailed:
            throw CommandLaunchError(result.message);
        case platform::ProcessFailure::timedOut:
            return std::nullopt;
        case platform::ProcessFailure::outputTooLarge:
            throw Brisko::UpdateError(Brisko::UpdateFailure::updateFailed, result.message);
        case platform::ProcessFailure::none:
            break;
    }
    if (result.signal != 0) return 128 + result.signal;
    return result.exitCode;
}

// For tools whose only good outcome is exit code 0. A passed deadline and any other status both
// become updateFailed, with the cause in the message.
void MacUpdateInstaller::command(const std::string& executable, const std::vector<std::string>& arguments,
                                 std::chrono::milliseconds deadline) {
    const auto status = toolStatus(executable, arguments, deadline);
    if (!status) throw Brisko::UpdateError(Brisko::UpdateFailure::updateFailed, executable + " ran past its deadline");
    if (*status != 0)
        throw Brisko::UpdateError(Brisko::UpdateFailure::updateFailed,
                                  executable + " exited with " + std::to_string(*status));
}

namespace {

namespace fs = std::filesystem;

[[noreturn]] void invalidTree(const std::string& why) {
    throw Brisko::UpdateError(Brisko::UpdateFailure::updateInvalid, "update tree: " + why);
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// Walks the tree once to check each entry and collect its links, then follows the links in a
// second pass, which needs the complete table. Any breach throws updateInvalid; the tree itself is
// not changed.
void MacUpdateInstaller::validateTree(const fs::path& rootURL, uid_t expectedUID) {
    std::error_code error;
    const std::string root = fs::canonical(rootURL, error).string();
    if (error) invalidTree("the root does not resolve");
    // The closing slash makes the comparison stop at a folder boundary: with root /a/b, the path
    // /a/bc must not pass as lying inside.
    const std::string prefix = root.ends_with('/') ? root : root + "/";

    // With these options the walk does not enter linked folders. A link is examined as an entry of
    // its own, and its target is judged by the checks below.
    fs::recursive_directory_iterator walk(root, fs::directory_options::none, error);
    if (error) invalidTree("the root cannot be listed");
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;
    UpdateArchive::LinkTable links;
    for (const fs::recursive_directory_iterator end; walk != end; walk.increment(error)) {
        if (error) invalidTree("the tree cannot be listed");
        const fs::path path = walk->path();
        // Exactly 20,000 entries pass; the next one fails. The bound also limits the link table.
        if (++entries > 20'000) invalidTree("too many entries");
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) invalidTree("an entry vanished");
        if (st.st_uid != expectedUID) invalidTree("an entry of another owner");
        const bool link = S_ISLNK(st.st_mode);
        // A link's own mode bits do not govern access to its target, so links are left out of this
        // test. Their owner was still checked above.
        if (!link && (st.st_mode & (S_ISUID | S_ISGID | S_IWGRP | S_IWOTH)) != 0)
            invalidTree("an entry with set-id or shared write bits");
        if (S_ISDIR(st.st_mode)) continue;
        if (S_ISREG(st.st_mode)) {
            bytes += static_cast<std::uint64_t>(st.st_size);
            if (bytes > 4'000'000'000ULL) invalidTree("too many bytes");
            // A second hard link would be another name for the same file, possibly outside the
            // tree, through which its content could change after this check.
            if (st.st_nlink != 1) invalidTree("a file with more than one link");
            continue;
        }
        if (!link) invalidTree("a device, pipe or socket");

        char target[1'024];
        auto length = ::readlink(path.c_str(), target, sizeof target);
        // readlink neither ends the text with a zero nor reports a cut. A result of 1,024 fills
        // the buffer and may be incomplete, so only lengths from 1 to 1,023 are accepted.
        if (length <= 0 || length > 1'023) invalidTree("a link target of a bad length");
        const std::string parent = fs::canonical(path.parent_path(), error).string();
        if (error) invalidTree("a link's folder does not resolve");
        std::string relative;
        // relative is the link's folder as seen from the root, and empty for a link directly in
        // it. With root /s/unpacked, a link at /s/unpacked/X.app/Contents/L has the folder
        // X.app/Contents.
        if (parent != root) {
            if (!startsWith(parent, prefix)) invalidTree("a link outside the tree");
            relative = parent.substr(prefix.size());
        }
        if (!UpdateArchive::linkStaysInside(relative, std::string_view(target, static_cast<std::size_t>(length))))
            invalidTree("a link that leaves the tree");
        // The key is the link's own path from the root, X.app/Contents/L in that example, so that
        // the second pass can recognise a link in the middle of another link's path.
        links.emplace((relative.empty() ? "" : relative + "/") + path.filename().string(),
                      std::string(target, static_cast<std::size_t>(length)));
    }
    // Each link followed through the others, as the kernel will: a target
    // that looks inside on its own may climb out through another link, and
    // a link that dangles now must not resolve outside once something exists
    // where it points.
    for (const auto& [link, target] : links) {
        if (!UpdateArchive::linkResolvesInside(link, links)) invalidTree("a link that resolves outside the tree");
    }
}

namespace {

using Brisko::UpdateError;
using Brisko::UpdateFailure;

[[noreturn]] void invalid(const std::string& why) { throw UpdateError(UpdateFailure::updateInvalid, why); }
[[noreturn]] void setupRequired() { throw HelperFailureException(HelperFailure::setupRequired); }

std::mutex probeLock;
MacUpdateInstaller::SpaceProbe spaceProbe;

// The probe is copied under the lock and called after it is released, so a slow probe or one that
// calls setSpaceProbe cannot block on it. An unknown amount counts as 0, which createStage reports
// as too little space.
std::uint64_t availableSpace(const fs::path& path) {
    MacUpdateInstaller::SpaceProbe probe;
    {
        std::lock_guard lock(probeLock);
        probe = spaceProbe;
    }
    auto bytes = probe ? probe(path) : platform::availableBytes(path.string());
    return bytes.value_or(0);
}

// A root folder nobody else may write.
void requireRootFolder(const fs::path& path) {
    // lstat makes a link at this path fail instead of being followed. The failure is setupRequired
    // and not updateInvalid, as the fault lies in the installation and not in the update.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        setupRequired();
}

std::string readSmall(const fs::path& path, std::size_t limit) { return platform::readFile(path, limit); }

// Both ends are allowed. Root, with id 0, can therefore never be the owner of an update.
void requireOwnerRange(std::uint32_t owner) {
    if (owner < 501 || owner > 65535) invalid("owner outside 501...65535");
}

const std::string& launchctl() {
    static const std::string path = "/bin/launchctl";
    return path;
}

}  // namespace

namespace {

// A failure that left the journal at "installing" (a roll-back that failed)
// ends the run with an error, so launchd starts the job again; any other
// failure is recorded.
void failedUnlessInstalling(Brisko::UpdateProgress& outcome) {
    // Must be called from inside a catch block: the bare throw below passes on the exception being
    // handled and would end the program if there were none. A journal that cannot be read leaves
    // the text empty, so that failure is recorded.
    std::string journal;
    try {
        journal = platform::readFile(MacUpdateInstaller::stage() / "journal", 64);
    } catch (const std::exception&) {}
    if (journal == "installing") throw;
    outcome.phase = Brisko::UpdateProgress::Phase::failed;
    outcome.error = std::string(Brisko::toString(UpdateFailure::updateFailed));
}

}  // namespace

fs::path MacUpdateInstaller::base() { return Brisko::Brand::helperBase(); }
fs::path MacUpdateInstaller::stage() { return base() / "update"; }
fs::path MacUpdateInstaller::worker() { return base() / "update-worker"; }
fs::path MacUpdateInstaller::daemon() { return Brisko::Brand::updateDaemonPath(); }
// Kept in the state folder and not in the stage, so the outcome outlives the removal of the stage.
fs::path MacUpdateInstaller::result() { return HelperPaths::state() / "update-result.json"; }
UpdateLocations MacUpdateInstaller::locations() { return {stage(), Brisko::Brand::appPath(), HelperPaths::install()}; }

// An empty probe brings back the real question to the volume.
void MacUpdateInstaller::setSpaceProbe(SpaceProbe probe) {
    std::lock_guard lock(probeLock);
    spaceProbe = std::move(probe);
}

// Nobody but root may own the folder, and it must not be writable by others. Group write is
// accepted for group 80 alone.
void MacUpdateInstaller::checkApplicationsDirectory() {
    const fs::path applications = platform::systemPath("/Applications");
    struct stat st {};
    if (::lstat(applications.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 80))
        invalid("/Applications is not root's");
}

// The conditions on the machine that both createStage and dispatch need. dispatch asks again
// because time passes between the two and the folders, the owner record or the app may have
// changed.
void MacUpdateInstaller::checkBase(std::uint32_t owner) {
    if (::geteuid() != 0) invalid("not running as root");
    requireOwnerRange(owner);
    requireRootFolder(base());
    requireRootFolder(HelperPaths::state());
    requireRootFolder(platform::systemPath("/Library/LaunchDaemons"));
    checkApplicationsDirectory();
    OwnedPath::check(base() / "owner", false, 0);
    // The record is compared as a whole, final newline included: for owner 501 it must be the
    // bundle id, a colon, 501 and a line break.
    const std::string expected = std::string(Brisko::Brand::bundleId) + ":" + std::to_string(owner) + "\n";
    if (readSmall(base() / "owner", 64) != expected) invalid("the ownership record names another owner");
    struct stat st {};
    const fs::path app = Brisko::Brand::appPath();
    // The app must be a real folder, not a link, and belong either to root or to this owner.
    if (::lstat(app.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != owner))
        invalid("the installed app is not in place");
}

void MacUpdateInstaller::createStage(const Brisko::SignedUpdate& update, std::uint32_t owner) {
    checkBase(owner);
    const auto manifest = update.verify(Brisko::UpdateTrust::publicKey(), Brisko::UpdateClock::now());
    if (!manifest.isNewer(HelperRelease::version())) invalid("the update is not newer than this release");
    // Five times the archive plus 500,000,000 bytes. An archive of 100,000,000 bytes needs more
    // than 1,000,000,000 free, since an equal amount is refused.
    const std::uint64_t required = static_cast<std::uint64_t>(manifest.size) * 5 + 500'000'000ULL;
    if (!(required < availableSpace(base()))) throw UpdateError(UpdateFailure::updateNeedsSpace, "the volume is full");
    const fs::path folder = stage();
    // mkdir both tests for the folder and claims it in one step, so two callers cannot both get
    // the stage. It stands before the try block so that a stage made by someone else is never
    // removed by the clean-up below.
    if (::mkdir(folder.c_str(), 0700) != 0) throw HelperFailureException(HelperFailure::busy);
    try {
        std::error_code error;
        // The result of an earlier update must go, or it could be read as the outcome of this one.
        if (fs::exists(fs::symlink_status(result())) && !fs::remove(result(), error) && error)
            throw std::system_error(error);
        // The process id stays 0 until dispatch fills it in; no app has asked for the install yet.
        writePlan({update, owner, 0});
        platform::UniqueFd archive(
            ::open((folder / "archive.zip").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!archive) throw UpdateError(UpdateFailure::updateFailed, "the archive file cannot be made");
    } catch (...) {
        // A half-made stage would make the next mkdir fail and every later request busy, so it is
        // removed before the error goes on.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        throw;
    }
}

// Throws for a plan that is missing, too large, malformed or outside the owner range. It does not
// verify the release's signature; callers do that with the time that suits them.
MacUpdateInstaller::Plan MacUpdateInstaller::readPlan() {
    OwnedPath::check(stage(), true, 0);
    OwnedPath::check(stage() / "plan.json", false, 0);
    std::string text;
    try {
        text = readSmall(stage() / "plan.json", 32'767);
    } catch (const std::system_error& error) {
        // Only an oversized plan is turned into updateInvalid; other file errors keep their own
        // type.
        if (error.code() == std::errc::file_too_large) invalid("the plan is too large");
        throw;
    }
    const auto json = nlohmann::json::parse(text);
    Plan plan;
    plan.release = json.at("release").get<Brisko::SignedUpdate>();
    plan.owner = json.at("owner").get<std::uint32_t>();
    plan.appPID = json.at("appPID").get<std::int32_t>();
    requireOwnerRange(plan.owner);
    return plan;
}

void MacUpdateInstaller::writePlan(const Plan& plan) {
    nlohmann::json json;
    json["release"] = plan.release;
    json["owner"] = plan.owner;
    json["appPID"] = plan.appPID;
    // The file is replaced as a whole, so a reader in the worker or the helper finds either the
    // old plan or the new one. The three keys must match those that readPlan asks for.
    platform::writeFileAtomically(stage() / "plan.json", json.dump(), 0600);
}

// Everything is checked again before anything changes. After that the order counts: the plan gets
// the process id, the old job is stopped, the worker and the job file are put in place, and
// launchd is told last, since it may start the worker at once.
void MacUpdateInstaller::dispatch(std::int32_t appPID, std::uint32_t owner) {
    checkBase(owner);
    if (appPID < 2) invalid("no app process");
    auto plan = readPlan();
    if (plan.owner != owner) invalid("the plan is another owner's");
    if (readSmall(stage() / "journal", 64) != "prepared") invalid("the stage is not prepared");
    // Verified as of now, so a release that has ceased to verify since it was prepared is not
    // installed.
    plan.release.verify(Brisko::UpdateTrust::publicKey(), Brisko::UpdateClock::now());
    plan.appPID = appPID;
    writePlan(plan);
    LaunchdJob::stop("system/" + std::string(Brisko::Brand::bundleId) + ".update", std::chrono::seconds(15));
    // copy_file refuses an existing target, so a worker left from an earlier run has to be removed
    // first.
    if (fs::exists(fs::symlink_status(worker()))) {
        OwnedPath::check(worker(), false, 0);
        fs::remove(worker());
    }
    OwnedPath::check(stage() / "installer", false, 0);
    // The worker runs from a copy outside both the stage and the install folder, so its program
    // does not disappear when the stage is removed.
    fs::copy_file(stage() / "installer", worker());
    if (fs::exists(fs::symlink_status(daemon()))) OwnedPath::check(daemon(), false, 0);
    LaunchdPropertyList job;
    job.label = std::string(Brisko::Brand::bundleId) + ".update";
    job.programArguments = {worker().string(), "--apply-update"};
    // launchd leaves at least 30 seconds between starts, which keeps a worker that fails again and
    // again from running in a tight loop.
    job.throttleInterval = 30;
    job.workingDirectory = base().string();
    platform::writeFileAtomically(daemon(), job.xml(), 0644);
    // chmod is not subject to the umask, so the job file ends with exactly this mode.
    if (::chmod(daemon().c_str(), 0644) != 0) throw UpdateError(UpdateFailure::updateFailed, "the job's mode");
    try {
        command(launchctl(), {"bootstrap", "system", daemon().string()});
    } catch (...) {
        // A job file left here would keep the stage from being replaced and
        // start the worker at the next boot with no install asked for.
        std::error_code ignored;
        fs::remove(daemon(), ignored);
        fs::remove(worker(), ignored);
        throw;
    }
}

void MacUpdateInstaller::removeCompletedFiles(const fs::path& daemonFile, const fs::path& stageFolder) {
    // Once the job file is gone the helper takes the stage for stale and may
    // remove it in the same moment. Losing that race must not fail a finished
    // update: a failed worker is started again, and by then the helper may
    // have removed its program too. An entry someone else removed first is
    // removed; any other error still counts. An attempt fails so only where
    // the other remover took an entry first, so each failed one follows its
    // progress through a tree of bounded size; the bound on attempts is
    // only a backstop, far above any stage's entry count.
    for (const auto& item : {daemonFile, stageFolder}) {
        std::error_code error;
        for (int attempt = 0; attempt < 100000; ++attempt) {
            error.clear();
            fs::remove_all(item, error);
            if (error != std::errc::no_such_file_or_directory) break;
            std::error_code gone;
            // The error may concern an entry deep in the tree or the item itself. If the item is
            // gone the work is done; if it still stands, another attempt removes what is left.
            if (!fs::exists(fs::symlink_status(item, gone))) {
                error.clear();
                break;
            }
        }
        if (error) throw fs::filesystem_error("cannot remove the finished update", item, error);
    }
}

// The three programs must be signed by the team that signed the running helper, each under its own
// identifier. Whatever the check throws becomes updateInvalid, with the cause kept in the text.
void MacUpdateInstaller::defaultSignatureCheck(const fs::path& app, const fs::path& helper, const fs::path& routing) {
    try {
        const std::string team = Brisko::SetupIdentity::ownTeam();
        Brisko::SetupIdentity::validateStaticCode(app, Brisko::Brand::bundleId, team, true);
        Brisko::SetupIdentity::validateStaticCode(helper, Brisko::Brand::helperIdentifier, team, false);
        Brisko::SetupIdentity::validateStaticCode(routing, Brisko::Brand::routingIdentifier, team, false);
    } catch (const std::exception& error) {
        invalid(std::string("a signature does not hold: ") + error.what());
    }
}

// Builds the stage's content from the archive. Nothing marks the stage as usable until the last
// line, so a failure or a crash at any step leaves one without "prepared", which the controller's
// clean-up removes.
void MacUpdateInstaller::unpack(const Brisko::UpdateManifest& manifest, std::uint32_t owner,
                                const SignatureCheck& verifySignatures) {
    const fs::path folder = stage();
    OwnedPath::check(folder, true, 0);
    const fs::path unpacked = folder / "unpacked";
    // Fails if the folder exists, so the archive is never unpacked over the remains of another
    // attempt.
    if (::mkdir(unpacked.c_str(), 0700) != 0)
        throw std::system_error(errno, std::generic_category(), "the unpacked folder");
    UpdateArchive::extract(folder / "archive.zip", unpacked);
    const std::string appName = std::string(Brisko::Brand::appFile) + ".app";
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(unpacked)) names.push_back(item.path().filename().string());
    // The comparison demands exactly one entry with exactly this name. A hidden file beside the
    // app is enough to refuse the archive.
    if (names != std::vector<std::string>{appName}) invalid("the archive holds more than the app");
    // Comes before any file of the bundle is read, so the reads and copies below cannot be led out
    // of the tree by a link. The owner is 0 because root did the unpacking.
    validateTree(unpacked, 0);

    const fs::path app = unpacked / appName;
    const std::string info = readSmall(app / "Contents" / "Info.plist", 1024 * 1024);
    using Brisko::TrashedApplication::propertyListString;
    // The version inside the bundle must equal the signed manifest's, which ties the unpacked app
    // to the release that was verified.
    if (propertyListString(info, "CFBundleIdentifier") != Brisko::Brand::bundleId ||
        propertyListString(info, "CFBundleShortVersionString") != manifest.version ||
        propertyListString(info, "CFBundleExecutable") != "Wrenfield")
        invalid("the bundle's identifier, version or executable");
    for (const char* file : {"Contents/MacOS/Wrenfield", "Contents/Frameworks/libMorvik.so",
                             "Contents/Resources/Helper/Sentrel", "Contents/Resources/Helper/vpn-plovek"})
        OwnedPath::check(app / file, false, 0);

    const fs::path helper = folder / "helper";
    // mkdir's mode is reduced by the umask: under 077, 0755 would become 0700. The chmod restores
    // it.
    if (::mkdir(helper.c_str(), 0755) != 0 || ::chmod(helper.c_str(), 0755) != 0)
        throw std::system_error(errno, std::generic_category(), "the helper folder");
    // The detached signatures travel with the executables they seal.
    for (const char* file : {"Sentrel", "vpn-plovek", "Sentrel.sig", "vpn-plovek.sig"}) {
        const fs::path source = app / "Contents/Resources/Helper" / file;
        // Only the signature files may be absent. A missing executable makes copy_file throw.
        if (std::string_view(file).ends_with(".sig") && !fs::exists(fs::symlink_status(source))) continue;
        fs::copy_file(source, helper / file);
    }
    // The staged copies are checked, not the files they were copied from, so the check covers the
    // very files meant for the install.
    verifySignatures(app, helper / "Sentrel", helper / "vpn-plovek");
    platform::writeFileAtomically(helper / "owner", std::to_string(owner) + "\n", 0600);
    if (::chmod((helper / "owner").c_str(), 0600) != 0) throw UpdateError(UpdateFailure::updateFailed, "owner mode");
    // The installer is the helper installed now, not the new one, so the release already in place
    // carries out the replacement.
    fs::copy_file(HelperPaths::install() / "Sentrel", folder / "installer");
    // Written last. "prepared" promises that everything above succeeded, and both dispatch and the
    // controller rely on it.
    platform::writeFileAtomically(folder / "journal", "prepared", 0600);
}

void MacUpdateInstaller::run() {
    run([](const Plan& plan, const Brisko::UpdateManifest& manifest) -> std::unique_ptr<UpdateRuntime> {
        return std::make_unique<MacUpdateRuntime>(plan.owner, plan.appPID, manifest.version, plan.release, stage());
    });
}

// The body of the worker process. A normal return means that the outcome is recorded and the files
// are gone; an exception leaves the job to be started again.
void MacUpdateInstaller::run(const RuntimeFactory& makeRuntime) {
    if (::geteuid() != 0) invalid("the worker runs as root");
    ::umask(077);
    // Both being gone means that an earlier run got through its clean-up but was started once
    // more. It ends quietly if a final outcome is on record and throws otherwise.
    if (!fs::exists(fs::symlink_status(stage())) && !fs::exists(fs::symlink_status(daemon()))) {
        // Finished and cleaned up before: only a recorded outcome ends the job.
        OwnedPath::check(HelperPaths::state(), true, 0);
        OwnedPath::check(result(), false, 0);
        const auto recorded = nlohmann::json::parse(readSmall(result(), 65'536)).get<Brisko::UpdateProgress>();
        using Phase = Brisko::UpdateProgress::Phase;
        if (recorded.phase == Phase::complete || recorded.phase == Phase::failed || recorded.phase == Phase::rolledBack)
            return;
        invalid("no update to install");
    }
    const auto plan = readPlan();
    const auto payload = Brisko::decodeBase64Text(plan.release.payload).value_or("");
    const auto published = nlohmann::json::parse(payload).get<Brisko::UpdateManifest>().publishedAt;
    // Verified as of the release's own publishing time, because a worker that is started again,
    // perhaps after a reboot, must still be able to finish or undo what it began.
    const auto manifest = plan.release.verify(Brisko::UpdateTrust::publicKey(),
                                              Brisko::UpdateClock::time_point(std::chrono::seconds(published)));
    auto runtime = makeRuntime(plan, manifest);
    UpdateTransaction transaction(locations(), *runtime);

    // The outcome starts as complete, and the handlers below change it only when the transaction
    // throws.
    Brisko::UpdateProgress outcome{Brisko::UpdateProgress::Phase::complete, manifest.version, 100, std::nullopt};
    try {
        transaction.run();
    } catch (const UpdateError& error) {
        // A roll-back that succeeded is a final outcome with its own phase. Other errors depend on
        // the journal: still at "installing", the exception goes on and nothing is recorded or
        // removed.
        if (error.failure() == UpdateFailure::updateRolledBack) {
            outcome.phase = Brisko::UpdateProgress::Phase::rolledBack;
            outcome.error = std::string(Brisko::toString(UpdateFailure::updateRolledBack));
        } else {
            failedUnlessInstalling(outcome);
        }
    } catch (const std::exception&) {
        failedUnlessInstalling(outcome);
    }
    // The result must be on disk before the clean-up: afterwards it is the only trace of the
    // update, for the controller and for a worker started again. If this write fails, the stage
    // and the job file are still there for another run.
    platform::writeFileAtomically(result(), nlohmann::json(outcome).dump(), 0600);
    removeCompletedFiles(daemon(), stage());
}

}  // namespace SentrelKit
