#pragma once
// Removal after the Trash: the root-owned record of the installed bundle's
// identity, the check that the recorded bundle now lies in its owner's
// Trash, the start of the one-shot removal job, and that job's body, which
// runs the trashed app's own cleanup as the owner and then the root removal
// script. The monitor that the daemon's tick drives decides when to start
// the job.
//
// Thread safety: the monitor is a plain value on the update controller's
// strand; the static functions keep no state. Failures: the monitor never
// reports one; the others throw HelperFailureException (busy, setupRequired),
// the command runner's UpdateError(updateFailed), and file, decoding and
// bookmark errors unchanged.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace SentrelKit {

class MacTrashRemoval {
public:
    struct Record {
        std::uint32_t owner = 0;
        std::int32_t device = 0;
        std::uint64_t inode = 0;
        std::string bookmark;  // the bookmark bytes; Base64 in the file
    };

    // The machine's answers the removal depends on; tests replace them.
    struct System {
        std::function<std::optional<uid_t>()> consoleUser;
        std::function<std::optional<std::filesystem::path>(uid_t)> home;
        static System defaults();
    };

    static std::filesystem::path record();
    static std::filesystem::path daemon();
    static std::filesystem::path worker();

    // The record file, checked as root's and read below 65,536 bytes.
    static Record readRecord();
    static void writeRecord(const Record& record);
    // The trashed bundle's location, or busy/setupRequired.
    static std::filesystem::path confirmed(const Record& record, const System& system = System::defaults());
    // Copies the installed helper to the worker, writes the job file and
    // bootstraps it; a failed bootstrap removes the job file again.
    static void dispatch(std::uint32_t owner, const System& system = System::defaults());
    // The job: the app's cleanup as the owner, then the removal script; or,
    // when the bundle is no longer confirmed, the job removes only itself.
    static void run(const System& system = System::defaults());

    // How long the job waits for the app's cleanup (120 s).
    static std::chrono::milliseconds& cleanupLimit();
};

class MacTrashMonitor {
public:
    explicit MacTrashMonitor(std::uint32_t owner, MacTrashRemoval::System system = MacTrashRemoval::System::defaults());
    void tick(std::chrono::system_clock::time_point now);

    std::optional<std::chrono::system_clock::time_point> pendingSince() const { return pendingSince_; }

private:
    std::uint32_t owner_;
    MacTrashRemoval::System system_;
    std::optional<std::chrono::system_clock::time_point> pendingSince_;
    std::chrono::system_clock::time_point nextAttempt_ = std::chrono::system_clock::time_point::min();
    std::chrono::system_clock::time_point nextCheck_ = std::chrono::system_clock::time_point::min();
    std::optional<std::pair<std::int32_t, std::uint64_t>> verifiedIdentity_;
};

}  // namespace SentrelKit
