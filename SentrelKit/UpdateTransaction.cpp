#include "SentrelKit/UpdateTransaction.h"

#include <optional>
#include <string>
#include <thread>

#include "Brisko/Brand.h"
#include "Brisko/UpdateManifest.h"
#include "SentrelKit/ContinuousClock.h"
#include "SentrelKit/HelperPaths.h"
#include "SentrelKit/HelperRelease.h"
#include "SentrelKit/LaunchdJob.h"
#include "platform/AtomicFile.h"
#include "platform/DevelopmentSettings.h"
#include "platform/FramedSocket.h"
#include "platform/RunningApplications.h"
#include "platform/TreeMove.h"

namespace SentrelKit {

namespace fs = std::filesystem;
using Brisko::UpdateError;
using Brisko::UpdateFailure;

namespace {

bool present(const fs::path& path) { return fs::exists(fs::symlink_status(path)); }

fs::path installedExecutable() { return Brisko::Brand::appPath() / "Contents" / "MacOS" / "Wrenfield"; }

ContinuousClock::time_point deadlineAfter(std::chrono::milliseconds length) {
    return BootTimeClock::shared().now() + std::chrono::duration_cast<ContinuousClock::duration>(length);
}

bool passed(ContinuousClock::time_point deadline) { return BootTimeClock::shared().now() >= deadline; }

std::string helperTarget() { return "system/" + std::string(Brisko::Brand::bundleId); }

// Whole seconds from 1 to 3600; anything else leaves the built-in limit.
std::optional<std::chrono::seconds> confirmSecondsSetting() {
    const auto text = platform::developmentSetting(platform::DevelopmentSetting::updateConfirmSeconds);
    if (!text || text->size() > 4 || text->find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const int seconds = std::stoi(*text);
    if (seconds < 1 || seconds > 3600) return std::nullopt;
    return std::chrono::seconds(seconds);
}

}  // namespace

MacUpdateRuntime::MacUpdateRuntime(std::uint32_t owner, std::int32_t appPID, std::string version,
                                   Brisko::SignedUpdate release, fs::path stage)
    : owner_(owner),
      appPID_(appPID),
      version_(std::move(version)),
      release_(std::move(release)),
      stage_(std::move(stage)) {
    if (auto seconds = confirmSecondsSetting()) confirmTimeout = *seconds;
}

void MacUpdateRuntime::waitForExit() {
    const auto deadline = deadlineAfter(exitTimeout);
    for (;;) {
        if (!platform::processExists(appPID_)) return;
        if (passed(deadline)) throw UpdateError(UpdateFailure::updateFailed, "the app did not quit");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

void MacUpdateRuntime::validateInstall() {
    const auto manifest = release_.verify(Brisko::UpdateTrust::publicKey(), Brisko::UpdateClock::now());
    if (!manifest.isNewer(HelperRelease::version()))
        throw UpdateError(UpdateFailure::updateInvalid, "the update is not newer than the installed release");
}

void MacUpdateRuntime::openApp() {
    // launchd holds a loaded daemon's messages until it runs; this helper
    // makes its socket only once it runs. An app opened before that finds
    // no helper at start-up and never confirms the update. Past the limit
    // the app is opened all the same: its confirmation then fails in time.
    const auto listening = deadlineAfter(helperTimeout);
    while (!passed(listening)) {
        try {
            platform::connectUnixSocket(Brisko::Brand::helperSocket().string(),
                                        platform::Deadline::after(std::chrono::seconds(1)));
            break;
        } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    const std::string uid = std::to_string(owner_);
    // In the background, as `open -n` leaves an app running: the worker
    // goes on to wait for its confirmation, not for its exit. The app keeps
    // sudo's streams (the null device), so only sudo's own exit is awaited,
    // and that with no time limit: a slow start is judged by the
    // confirmation's deadline, not by killing sudo and the app with it.
    MacUpdateInstaller::command(
        "/bin/launchctl",
        {"asuser", uid, "/usr/bin/sudo", "-H", "-b", "-u", "#" + uid, "--", installedExecutable().string()},
        MacUpdateInstaller::noTimeLimit);
}

void MacUpdateRuntime::closeUpdatedApp() {
    const fs::path executable = installedExecutable();
    for (const auto& process : platform::runningApplications(owner_)) {
        if (process.pid <= 1 || process.executable != executable) continue;
        // Both calls act on this process only: a reused id has another start time.
        platform::requestQuit(process);
        for (int i = 0; i < 30 && !platform::hasTerminated(process); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!platform::hasTerminated(process) && !platform::forceQuit(process))
            throw UpdateError(UpdateFailure::updateFailed, "the app cannot be stopped");
    }
}

void MacUpdateRuntime::awaitHealthyApp() {
    const auto deadline = deadlineAfter(confirmTimeout);
    for (;;) {
        if (passed(deadline)) throw UpdateError(UpdateFailure::updateFailed, "the new app did not confirm");
        try {
            if (platform::readFile(stage_ / "acknowledged", 64) == version_) return;
        } catch (const std::system_error&) {
            // Not written yet.
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

UpdateTransaction::UpdateTransaction(UpdateLocations locations, UpdateRuntime& runtime)
    : locations_(std::move(locations)), runtime_(runtime) {}

void UpdateTransaction::writeJournal(const std::string& word) {
    // Replaced whole and flushed, so a crash leaves the old word or the new.
    platform::writeFileAtomically(inStage("journal"), word, 0600);
}

void UpdateTransaction::stopHelper() { LaunchdJob::stop(helperTarget(), std::chrono::seconds(15)); }

void UpdateTransaction::startHelper() {
    MacUpdateInstaller::command("/bin/launchctl", {"bootstrap", "system", HelperPaths::daemon().string()});
}

void UpdateTransaction::run() {
    std::string journal;
    try {
        journal = platform::readFile(inStage("journal"), 64);
    } catch (const std::system_error&) {
        throw UpdateError(UpdateFailure::updateInvalid, "the journal cannot be read");
    }
    if (journal == "committed") return;
    if (journal == "rolledBack") throw UpdateError(UpdateFailure::updateRolledBack, "rolled back before");
    if (journal == "installing") {
        rollback();
        throw UpdateError(UpdateFailure::updateRolledBack, "an interrupted install was rolled back");
    }
    if (journal != "prepared") throw UpdateError(UpdateFailure::updateInvalid, "the journal says " + journal);

    const fs::path newApp = inStage("unpacked") / (std::string(Brisko::Brand::appFile) + ".app");
    if (!present(locations_.app) || !present(locations_.helper) || !present(newApp) || !present(inStage("helper")) ||
        present(inStage("previous-app")) || present(inStage("previous-helper")))
        throw UpdateError(UpdateFailure::updateInvalid, "the stage or the installation is incomplete");

    runtime_.waitForExit();
    writeJournal("installing");
    try {
        runtime_.validateInstall();
        stopHelper();
        // Across file systems a move copies first: the source stays whole
        // until its copy is in place, so the roll-back finds one whole tree.
        platform::TreeMove::move(locations_.app, inStage("previous-app"));
        platform::TreeMove::move(newApp, locations_.app);
        platform::TreeMove::move(locations_.helper, inStage("previous-helper"));
        platform::TreeMove::move(inStage("helper"), locations_.helper);
        startHelper();
        runtime_.openApp();
        runtime_.awaitHealthyApp();
        writeJournal("committed");
    } catch (...) {
        rollback();  // its own failure replaces the install's
        throw UpdateError(UpdateFailure::updateRolledBack, "the install was rolled back");
    }
}

void UpdateTransaction::rollback() {
    runtime_.closeUpdatedApp();
    stopHelper();
    // Half-made copies of a move across file systems that a crash left.
    for (const auto& place : {locations_.app, locations_.helper, inStage("previous-app"), inStage("previous-helper")})
        platform::TreeMove::removeLeftovers(place);
    if (present(inStage("previous-helper"))) {
        if (present(locations_.helper)) fs::remove_all(locations_.helper);
        platform::TreeMove::move(inStage("previous-helper"), locations_.helper);
    }
    if (present(inStage("previous-app"))) {
        if (present(locations_.app)) fs::remove_all(locations_.app);
        platform::TreeMove::move(inStage("previous-app"), locations_.app);
    }
    startHelper();
    writeJournal("rolledBack");
    try {
        runtime_.openApp();
    } catch (const std::exception&) {
        // The old app is back; the user can open it.
    }
}

}  // namespace SentrelKit
