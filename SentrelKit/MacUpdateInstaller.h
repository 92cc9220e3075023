#pragma once
// The file-system side of the helper's self-update, as static functions: the
// stage under the helper's base folder and its plan, the unpacking and the
// checks of a downloaded update, the start of the one-shot update job, and
// the command runner that the update, removal and launchd code share.
//
// The stage ("update" in the base folder, root 0700) holds plan.json,
// archive.zip, unpacked/VelkoVPN.app, helper/ (the new install folder),
// installer (the helper that runs now), journal, acknowledged and, during an
// install, previous-app and previous-helper. Nothing under it is trusted
// before its check: every read goes through OwnedPath or a size limit.
//
// Thread safety: stateless apart from the space probe a test may set before
// it starts anything; the update controller calls one function at a time.
// Every function blocks. Failures: Brisko::UpdateError and
// HelperFailureException with the codes each function names; file-system
// errors as std::system_error and JSON errors as nlohmann's, passed on.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Brisko/SignedUpdate.h"
#include "Brisko/UpdateManifest.h"

namespace SentrelKit {

// The tool could not be started (missing, not executable, a malformed
// request); what() says why.
class CommandLaunchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where an update moves bundles: the stage, the installed app and the
// helper's install folder.
class UpdateRuntime;

struct UpdateLocations {
    std::filesystem::path stage;
    std::filesystem::path app;
    std::filesystem::path helper;
};

class MacUpdateInstaller {
public:
    struct Plan {
        Brisko::SignedUpdate release;
        std::uint32_t owner = 0;
        std::int32_t appPID = 0;
    };

    // The app bundle, the staged helper and the staged routing engine.
    using SignatureCheck = std::function<void(const std::filesystem::path& app, const std::filesystem::path& helper,
                                              const std::filesystem::path& routing)>;
    // Bytes available on the volume of a path; none counts as 0.
    using SpaceProbe = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;

    static std::filesystem::path base();
    static std::filesystem::path stage();
    static std::filesystem::path worker();
    static std::filesystem::path daemon();
    static std::filesystem::path result();
    static UpdateLocations locations();

    // A deadline for command and toolStatus: wait for the tool's exit however long it takes.
    static constexpr std::chrono::milliseconds noTimeLimit = std::chrono::milliseconds::max();

    // Runs the tool at the absolute path (through platform::toolPath) and
    // returns when it exited with 0. Throws Brisko::UpdateError(updateFailed)
    // for another exit status, a signal or a run past the deadline (the tool
    // is then killed), and CommandLaunchError when it cannot be started.
    // Exactly the environment PATH "/usr/bin:/bin:/usr/sbin:/sbin", HOME
    // "/var/root" and LANG "en_US.UTF-8", the working folder "/", and the
    // null device for all three standard streams: nothing it prints is read,
    // and only the tool's own exit is awaited, never a process it leaves
    // running.
    static void command(const std::string& executable, const std::vector<std::string>& arguments,
                        std::chrono::milliseconds deadline = std::chrono::minutes(2));
    // The same run, for a tool whose exit status the caller judges: the
    // status (a death by signal counts as 128 + the signal), or none when the
    // deadline passed and the tool was killed.
    static std::optional<int> toolStatus(const std::string& executable, const std::vector<std::string>& arguments,
                                         std::chrono::milliseconds deadline);

    // "/Applications": a root folder, not writable by others, group-writable
    // only with group 80. updateInvalid otherwise.
    static void checkApplicationsDirectory();
    // Root, the owner in 501...65535 (updateInvalid); the base, state and
    // LaunchDaemons folders root's and unshared (setupRequired); the base's
    // owner record exactly "com.velkovpn.desktop:<owner>\n" (updateInvalid);
    // the installed app a folder of root or the owner (updateInvalid).
    static void checkBase(std::uint32_t owner);
    // Verifies the update (newer than this release, room for five times its
    // size and 500 MB more) and makes a fresh stage with the plan and an empty
    // archive.zip. busy when a stage exists; updateNeedsSpace; the stage is
    // removed again when a later step fails.
    static void createStage(const Brisko::SignedUpdate& update, std::uint32_t owner);
    // The plan of the root stage, at most 32,767 bytes, its owner in range.
    static Plan readPlan();
    static void writePlan(const Plan& plan);
    // The prepared stage's plan gets the app's process id, the installed
    // helper's copy becomes the worker, and the ".update" job is written and
    // bootstrapped. A failed bootstrap removes the job file and the worker
    // copy again, so a stale job cannot block the next stage or rerun.
    static void dispatch(std::int32_t appPID, std::uint32_t owner);
    // Removes the job's property list, then the stage, if present; another
    // process removing the same stage at once does not make it fail.
    static void removeCompletedFiles(const std::filesystem::path& daemon, const std::filesystem::path& stage);

    // Unpacks archive.zip in process, checks the tree, the bundle's fields
    // and files and the three signatures, builds helper/ and installer, and
    // writes the journal "prepared" last. Deletes nothing when it fails.
    static void unpack(const Brisko::UpdateManifest& manifest, std::uint32_t owner,
                       const SignatureCheck& verifySignatures = defaultSignatureCheck);
    // The helper's own team must have signed the app (nested code too), the
    // helper and the routing engine; updateInvalid otherwise.
    static void defaultSignatureCheck(const std::filesystem::path& app, const std::filesystem::path& helper,
                                      const std::filesystem::path& routing);

    // The tree check of an unpacked update: every entry below the root
    // (hidden ones too, links not followed) is owned by expectedUID, carries
    // no set-id, group-write or other-write bit (a link's own bits are not
    // judged), and is a folder, a regular file with one link, or a symbolic
    // link whose target stays inside the tree and below its root. At most
    // 20,000 entries and 4,000,000,000 bytes of regular files. Throws
    // Brisko::UpdateError(updateInvalid) at the first rule broken.
    static void validateTree(const std::filesystem::path& root, uid_t expectedUID);

    // The update worker's whole job (the "--apply-update" mode): as root,
    // reads and verifies the plan, runs the transaction, records "complete",
    // "rolledBack" or "failed" in the result file and removes the job file and
    // the stage. Throws, so the job runs again, when the journal still says
    // "installing" after a failure (the roll-back failed), for a plan that
    // does not verify, and when the result cannot be written.
    static void run();
    using RuntimeFactory =
        std::function<std::unique_ptr<UpdateRuntime>(const Plan& plan, const Brisko::UpdateManifest& manifest)>;
    static void run(const RuntimeFactory& runtime);

    // Replaces the free-space query (a test's seam); an empty one restores
    // the volume's own answer.
    static void setSpaceProbe(SpaceProbe probe);
};

}  // namespace SentrelKit
