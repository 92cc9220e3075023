#pragma once
// The journalled install of a prepared update, run by the one-shot update
// worker as root: wait for the app to quit, swap the app bundle and the
// helper's install folder, restart the helper daemon, reopen the app, wait
// for its confirmation, commit. From the journal word "installing" on,
// every failure rolls back to the previous app and helper; a run that finds
// "installing" (the last one crashed) rolls back what that run moved.
//
// The journal ("journal" in the stage) holds one word with no line end; each
// word replaces it atomically and is flushed before the next step.
//
// Thread safety: one transaction runs in one process at a time (launchd
// starts the job once). Failures: run() throws UpdateError(updateRolledBack)
// after a roll-back that succeeded, a roll-back's own error when that failed
// (the journal then stays "installing"), updateInvalid for a stage it will
// not touch, and the runtime's errors before anything moved.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "Brisko/SignedUpdate.h"
#include "SentrelKit/MacUpdateInstaller.h"

namespace SentrelKit {

// The app-side steps of an install.
class UpdateRuntime {
public:
    virtual ~UpdateRuntime() = default;
    virtual void waitForExit() = 0;
    virtual void validateInstall() = 0;
    virtual void openApp() = 0;
    virtual void closeUpdatedApp() = 0;
    virtual void awaitHealthyApp() = 0;
};

// The steps on this machine, for the plan's owner, app process and release.
class MacUpdateRuntime final : public UpdateRuntime {
public:
    MacUpdateRuntime(std::uint32_t owner, std::int32_t appPID, std::string version, Brisko::SignedUpdate release,
                     std::filesystem::path stage);

    // Returns once no process has appPID; updateFailed after exitTimeout.
    void waitForExit() override;
    // The release still verifies now and is newer than this worker's release.
    void validateInstall() override;
    // Starts the installed app's executable as the owner in their session
    // (launchctl asuser, then sudo -H -b -u #owner) and returns while it runs.
    // It first waits, up to helperTimeout, until the helper accepts
    // connections on its socket: the app's start-up asks the helper once.
    void openApp() override;
    // Stops every process of the owner that runs the installed app's
    // executable: SIGTERM, up to 3 s, then SIGKILL to that same process.
    void closeUpdatedApp() override;
    // Returns once "acknowledged" in the stage holds exactly the version;
    // updateFailed after confirmTimeout (60 s; a development build takes
    // VELKO_UPDATE_CONFIRM_SECONDS, so a test of an app that never confirms
    // need not wait a minute).
    void awaitHealthyApp() override;

    std::chrono::milliseconds exitTimeout{30'000};
    std::chrono::milliseconds confirmTimeout{60'000};
    std::chrono::milliseconds helperTimeout{30'000};

private:
    std::uint32_t owner_;
    std::int32_t appPID_;
    std::string version_;
    Brisko::SignedUpdate release_;
    std::filesystem::path stage_;
};

class UpdateTransaction {
public:
    UpdateTransaction(UpdateLocations locations, UpdateRuntime& runtime);

    void run();
    void rollback();
    void writeJournal(const std::string& word);

private:
    std::filesystem::path inStage(const char* name) const { return locations_.stage / name; }
    void stopHelper();
    void startHelper();

    UpdateLocations locations_;
    UpdateRuntime& runtime_;
};

}  // namespace SentrelKit
