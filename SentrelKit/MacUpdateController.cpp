/*
 * Answers the helper's update commands and carries one update at a time from download to install.
 * prepareUpdate makes the stage; prepare, downloaded and prepared then follow as a chain in which
 * pool jobs do the blocking work and the strand alone changes progress_, release_ and working_.
 * installUpdate needs the ready phase that this chain ends in, and then leaves the stage to the
 * update job. Since another process finishes the install, its files (result, job file, stage,
 * journal) decide what became of it, and cleanupStaleArtifacts brings the members into line with
 * them.
 */
#include "SentrelKit/MacUpdateController.h"

#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "Brisko/Brand.h"
#include "Brisko/UpdateDownload.h"
#include "SentrelKit/HelperControlListener.h"
#include "SentrelKit/HelperFailure.h"
#include "SentrelKit/HelperRelease.h"
#include "SentrelKit/MacNetwork.h"
#include "platform/AtomicFile.h"

namespace SentrelKit {

namespace {

namespace fs = std::filesystem;
using Brisko::UpdateError;
using Brisko::UpdateFailure;
using Phase = Brisko::UpdateProgress::Phase;
using Operation = Brisko::HelperCommand::Operation;

// The link itself is looked at, so a dangling link counts as present. So does a path whose status
// cannot be read, because only not_found gives false.
bool present(const fs::path& path) {
    std::error_code ignored;
    return fs::symlink_status(path, ignored).type() != fs::file_type::not_found;
}

bool updateJobExists() { return present(MacUpdateInstaller::daemon()); }
bool removalJobExists() { return present(Brisko::Brand::removalDaemonPath()); }

// A missing journal and an unreadable one both give nullopt, so callers must treat nullopt as
// "state unknown" and not as a particular stage of the work.
std::optional<std::string> readJournal() {
    try {
        return platform::readFile(MacUpdateInstaller::stage() / "journal", 64);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void removeStage() {
    std::error_code ignored;
    fs::remove_all(MacUpdateInstaller::stage(), ignored);
}

// The phases that depend on the stage's files. prepareUpdate answers a repeated request with the
// running progress in these phases, and cleanupStaleArtifacts forgets them when the stage has been
// cleared.
bool active(Phase phase) {
    return phase == Phase::downloading || phase == Phase::verifying || phase == Phase::ready ||
           phase == Phase::installing;
}

// The failure is rethrown to sort it by type. Only the code reaches the reply; the message of the
// exception is dropped here.
std::string code(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const UpdateError& error) {
        return std::string(Brisko::toString(error.failure()));
    } catch (const HelperFailureException& error) {
        return std::string(toString(error.failure()));
    } catch (...) {
        return std::string(Brisko::toString(UpdateFailure::updateFailed));
    }
}

// Checks against the present time, so a release that verified earlier can fail now. A bad
// signature, a release that no longer verifies and one that is not newer than the running helper
// all give nullopt.
std::optional<Brisko::UpdateManifest> verifiedNow(const Brisko::SignedUpdate& release) {
    try {
        auto manifest = release.verify(Brisko::UpdateTrust::publicKey(), Brisko::UpdateClock::now());
        if (!manifest.isNewer(HelperRelease::version())) return std::nullopt;
        return manifest;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A prepared plan of this owner whose release still verifies and is newer.
std::optional<std::pair<Brisko::SignedUpdate, Brisko::UpdateManifest>> preparedPlan(std::uint32_t owner) {
    // readPlan throws when the plan is missing or malformed; here that only means there is nothing
    // prepared.
    try {
        auto plan = MacUpdateInstaller::readPlan();
        if (plan.owner != owner) return std::nullopt;
        auto manifest = verifiedNow(plan.release);
        if (!manifest) return std::nullopt;
        return std::make_pair(plan.release, *manifest);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The journal alone does not prove that the files are still there, so the app's executable and the
// staged helper are looked up as well.
bool stagedComplete(std::uint32_t owner) {
    const auto stage = MacUpdateInstaller::stage();
    return preparedPlan(owner) && present(stage / "unpacked/VelkoVPN.app/Contents/MacOS/Wrenfield") &&
           present(stage / "helper/Sentrel");
}

// Turns an exception into a value that a pool job can post to the strand. Without it the exception
// would leave the job on a pool thread and prepared would never clear working_.
std::exception_ptr capture(const std::function<void()>& work) {
    try {
        work();
        return nullptr;
    } catch (...) {
        return std::current_exception();
    }
}

}  // namespace

std::shared_ptr<MacUpdateController> MacUpdateController::create(asio::any_io_executor io, asio::any_io_executor pool,
                                                                 std::uint32_t owner) {
    return create(std::move(io), std::move(pool), owner, Options{});
}

std::shared_ptr<MacUpdateController> MacUpdateController::create(asio::any_io_executor io, asio::any_io_executor pool,
                                                                 std::uint32_t owner, Options options) {
    // Only the empty functions get a default, so a caller can replace one and keep the other.
    if (!options.consoleUser) options.consoleUser = [] { return MacNetwork::consoleUID(); };
    if (!options.download) {
        options.download = [](const Brisko::UpdateManifest& manifest, const fs::path& file,
                              const std::function<void(int)>& progress) {
            Brisko::UpdateDownload().archive(manifest, file, progress);
        };
    }
    // The constructor is private, so make_shared cannot reach it. The object must be owned by a
    // shared_ptr because prepare and downloaded call shared_from_this.
    return std::shared_ptr<MacUpdateController>(
        new MacUpdateController(std::move(io), std::move(pool), owner, std::move(options)));
}

MacUpdateController::MacUpdateController(asio::any_io_executor io, asio::any_io_executor pool, std::uint32_t owner,
                                         Options options)
    : strand_(asio::make_strand(std::move(io))),
      pool_(std::move(pool)),
      owner_(owner),
      options_(std::move(options)),
      trash_(owner) {
    // No task of this object can exist yet, hence false. The clean-up comes first so that the test
    // below sees only a stage worth keeping.
    cleanupStaleFilesystem(owner_, false);
    // While a job file exists the stage belongs to the update job, so it is not offered as ready.
    if (!updateJobExists() && readJournal() == std::optional<std::string>("prepared")) {
        if (auto prepared = preparedPlan(owner_)) {
            release_ = prepared->first;
            progress_ = Brisko::UpdateProgress{Phase::ready, prepared->second.version, 100, std::nullopt};
        }
    }
}

Brisko::HelperReply MacUpdateController::reply(std::optional<std::string> error) const {
    auto answer = HelperControlListener::baseReply(std::move(error));
    answer.update = progress_;
    return answer;
}

bool MacUpdateController::ownerHoldsConsole() const {
    auto console = options_.consoleUser();
    return console && *console == owner_;
}

asio::awaitable<Brisko::HelperReply> MacUpdateController::handle(Brisko::HelperCommand command, std::int32_t peerPID) {
    co_return answer(command, peerPID);
}

// Turns every failure of the operations below into a reply with an error code. A pending removal
// job makes all of them busy, updateStatus included, since the installation is about to go.
Brisko::HelperReply MacUpdateController::answer(const Brisko::HelperCommand& command, std::int32_t peerPID) {
    try {
        if (removalJobExists()) throw HelperFailureException(HelperFailure::busy);
        switch (command.operation) {
            case Operation::prepareUpdate:
                return prepareUpdate(command);
            case Operation::updateStatus:
                return updateStatus();
            case Operation::installUpdate:
                return installUpdate(peerPID);
            case Operation::confirmUpdate:
                return confirmUpdate();
            default:
                throw UpdateError(UpdateFailure::updateFailed, "not an update operation");
        }
    } catch (...) {
        return reply(code(std::current_exception()));
    }
}

Brisko::HelperReply MacUpdateController::prepareUpdate(const Brisko::HelperCommand& command) {
    if (!command.update || !ownerHoldsConsole()) throw HelperFailureException(HelperFailure::busy);
    const Brisko::SignedUpdate update = *command.update;
    cleanupStaleArtifacts();
    const auto manifest = update.verify(Brisko::UpdateTrust::publicKey(), Brisko::UpdateClock::now());
    // This test must stay ahead of the working_ test: asking again for the release that is being
    // downloaded returns its progress, while a different release gets busy.
    if (progress_ && release_ == update && active(progress_->phase)) return reply();
    if (working_) throw HelperFailureException(HelperFailure::busy);
    // A stage already on disk is replaced only if it is this owner's, its journal says "prepared"
    // and no update job exists. Anything else may belong to an install under way and gives busy,
    // or the error that readPlan raised.
    if ((progress_ && progress_->phase == Phase::ready) || present(MacUpdateInstaller::stage())) {
        const auto plan = MacUpdateInstaller::readPlan();
        if (plan.owner != owner_ || updateJobExists()) throw HelperFailureException(HelperFailure::busy);
        if (platform::readFile(MacUpdateInstaller::stage() / "journal", 64) != "prepared")
            throw HelperFailureException(HelperFailure::busy);
        // The throwing form is used on purpose: a folder left behind would make the mkdir in
        // createStage fail, and the members should be reset only after the stage is really gone.
        fs::remove_all(MacUpdateInstaller::stage());
        release_.reset();
        progress_.reset();
    }
    MacUpdateInstaller::createStage(update, owner_);
    release_ = update;
    progress_ = Brisko::UpdateProgress{Phase::downloading, manifest.version, 0, std::nullopt};
    // Marked before the task can run: the strand is ours until this returns.
    working_ = true;
    prepare(manifest);
    return reply();
}

// The download and the unpacking run on the pool as plain jobs that post
// their outcome back to the strand: no coroutine frame holds the work.
void MacUpdateController::prepare(Brisko::UpdateManifest manifest) {
    // The shared pointer travels through each posted job and keeps the controller alive until the
    // last one has run.
    auto self = shared_from_this();
    asio::post(pool_, [self, manifest] {
        auto sink = [self](int percent) {
            // The percent arrives later on the strand, when progress_ may have been reset or have
            // moved on, so it counts only while the phase is still downloading.
            asio::post(self->strand_, [self, percent] {
                if (self->progress_ && self->progress_->phase == Phase::downloading) self->progress_->percent = percent;
            });
        };
        const fs::path archive = MacUpdateInstaller::stage() / "archive.zip";
        auto failure = capture([&] { self->options_.download(manifest, archive, sink); });
        asio::post(self->strand_, [self, manifest, failure] { self->downloaded(manifest, failure); });
    });
}

// A failed download skips the unpacking but still ends in prepared, the one place that clears
// working_.
void MacUpdateController::downloaded(const Brisko::UpdateManifest& manifest, std::exception_ptr failure) {
    if (failure) return prepared(failure);
    if (progress_) {
        progress_->phase = Phase::verifying;
        progress_->percent = 100;
    }
    auto self = shared_from_this();
    asio::post(pool_, [self, manifest] {
        auto failure =
            capture([&] { MacUpdateInstaller::unpack(manifest, self->owner_, self->options_.verifySignatures); });
        asio::post(self->strand_, [self, failure] { self->prepared(failure); });
    });
}

// The end of the chain for both outcomes. After a failure progress_ stays, with its error code,
// for updateStatus to report, while the stage is removed. As failed is not an active phase, the
// same release can then be requested again and starts from a new stage.
void MacUpdateController::prepared(std::exception_ptr failure) {
    if (failure) {
        if (progress_) {
            progress_->phase = Phase::failed;
            progress_->error = code(failure);
        }
        removeStage();
    } else if (progress_) {
        progress_->phase = Phase::ready;
    }
    working_ = false;
}

Brisko::HelperReply MacUpdateController::updateStatus() {
    cleanupStaleArtifacts();
    // With nothing in memory, as after a restart of the helper, the result file tells how the last
    // update ended. A missing or undecodable file leaves the progress empty, which is no error.
    if (!progress_) {
        try {
            progress_ = nlohmann::json::parse(platform::readFile(MacUpdateInstaller::result(), 65'536))
                            .get<Brisko::UpdateProgress>();
        } catch (const std::exception&) {
            progress_.reset();
        }
    }
    return reply();
}

Brisko::HelperReply MacUpdateController::installUpdate(std::int32_t peerPID) {
    cleanupStaleArtifacts();
    if (progress_ && progress_->phase == Phase::installing) return reply();
    if (!progress_ || progress_->phase != Phase::ready) throw HelperFailureException(HelperFailure::busy);
    if (!ownerHoldsConsole()) throw HelperFailureException(HelperFailure::busy);
    // The phase changes only after dispatch returns. If it throws, the phase stays ready and the
    // install can be asked for again.
    MacUpdateInstaller::dispatch(peerPID, owner_);
    progress_->phase = Phase::installing;
    return reply();
}

// With no stage there is nothing to confirm and the reply carries no error. Otherwise the running
// helper must be the very version in the plan, and the journal must say "installing".
Brisko::HelperReply MacUpdateController::confirmUpdate() {
    if (!present(MacUpdateInstaller::stage())) return reply();
    const auto plan = MacUpdateInstaller::readPlan();
    const auto payload = Brisko::decodeBase64Text(plan.release.payload).value_or("");
    // The payload is decoded first just to learn publishedAt, and verify then runs as of that
    // moment. The answer therefore does not depend on how long the install took. An undecodable
    // payload becomes an empty text, which the parser rejects.
    const auto published = nlohmann::json::parse(payload).get<Brisko::UpdateManifest>().publishedAt;
    const auto manifest = plan.release.verify(Brisko::UpdateTrust::publicKey(),
                                              Brisko::UpdateClock::time_point(std::chrono::seconds(published)));
    if (plan.owner != owner_ || manifest.version != HelperRelease::version())
        throw UpdateError(UpdateFailure::updateInvalid, "not this release's update");
    if (platform::readFile(MacUpdateInstaller::stage() / "journal", 64) != "installing")
        throw UpdateError(UpdateFailure::updateInvalid, "no install under way");
    platform::writeFileAtomically(MacUpdateInstaller::stage() / "acknowledged", std::string(HelperRelease::version()),
                                  0600);
    return reply();
}

MacUpdateController::Cleanup MacUpdateController::cleanupStaleFilesystem(std::uint32_t owner, bool hasActiveWork) {
    Cleanup cleanup;
    const bool jobExists = updateJobExists();
    try {
        auto result = nlohmann::json::parse(platform::readFile(MacUpdateInstaller::result(), 65'536))
                          .get<Brisko::UpdateProgress>();
        // A result is dropped once the running version is equal or higher. With the helper at
        // 1.4.0, a result for 1.4.0 goes, while one for a failed 1.5.0 stays so that updateStatus
        // can report it.
        if (!(Brisko::ReleaseVersion(HelperRelease::version()) < Brisko::ReleaseVersion(result.version))) {
            std::error_code ignored;
            fs::remove(MacUpdateInstaller::result(), ignored);
            cleanup.droppedResultVersion = result.version;
        }
    } catch (const std::exception&) {
        // No result, or none that decodes: left alone.
    }
    // A job or a running task still uses the stage and the worker, so only the result may be
    // dropped before this point.
    if (jobExists || hasActiveWork) return cleanup;
    if (!present(MacUpdateInstaller::stage())) {
        std::error_code ignored;
        fs::remove(MacUpdateInstaller::worker(), ignored);
        return cleanup;
    }
    const auto journal = readJournal();
    // A "prepared" stage must also be complete to stay. "committed" and "rolledBack" are finished
    // and go, as does a stage with no readable journal, such as an interrupted download. Other
    // values, "installing" among them, are kept.
    const bool keep = journal && ((*journal == "prepared" && stagedComplete(owner)) ||
                                  (*journal != "prepared" && *journal != "committed" && *journal != "rolledBack"));
    if (!keep) {
        removeStage();
        cleanup.clearedStage = true;
    }
    return cleanup;
}

void MacUpdateController::cleanupStaleArtifacts() {
    const auto cleanup = cleanupStaleFilesystem(owner_, working_);
    if (cleanup.droppedResultVersion && progress_ && progress_->version == *cleanup.droppedResultVersion) {
        progress_.reset();
        release_.reset();
    }
    // The update job is another process and sends no message, so its outcome is read from the
    // files.
    if (progress_ && progress_->phase == Phase::installing) {
        std::optional<Brisko::UpdateProgress> result;
        try {
            result = nlohmann::json::parse(platform::readFile(MacUpdateInstaller::result(), 65'536))
                         .get<Brisko::UpdateProgress>();
        } catch (const std::exception&) {}
        const bool jobExists = updateJobExists();
        const bool stageExists = present(MacUpdateInstaller::stage());
        const auto journal = stageExists ? readJournal() : std::nullopt;
        std::optional<std::pair<Brisko::SignedUpdate, Brisko::UpdateManifest>> candidate;
        if (!jobExists && journal == std::optional<std::string>("prepared")) candidate = preparedPlan(owner_);
        // A final result wins even while the job file exists, because the worker writes the result
        // before it removes that file.
        if (result && (result->phase == Phase::complete || result->phase == Phase::failed ||
                       result->phase == Phase::rolledBack)) {
            progress_ = result;
            release_.reset();
        } else if (jobExists) {
            // Still installing.
        } else if (!stageExists || !journal) {
            progress_.reset();
            release_.reset();
        } else if (*journal == "prepared" && candidate) {
            release_ = candidate->first;
            progress_ = Brisko::UpdateProgress{Phase::ready, candidate->second.version, 100, std::nullopt};
        } else {
            progress_.reset();
            release_.reset();
        }
    }
    // Progress in an active phase would describe files that no longer exist. A failed or complete
    // one is kept for the caller to read.
    if (cleanup.clearedStage) {
        release_.reset();
        if (progress_ && active(progress_->phase)) progress_.reset();
    }
}

void MacUpdateController::trashTick(std::chrono::system_clock::time_point now) { trash_.tick(now); }

}  // namespace SentrelKit
