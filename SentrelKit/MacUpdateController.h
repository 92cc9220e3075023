#pragma once
// The helper's side of app and helper updates: it verifies a signed update
// again, downloads and unpacks it in the background while it reports
// progress, hands the install to the one-shot update job, takes the new
// app's confirmation, and rebuilds its state from the stage's files after a
// restart. It also holds the Trash monitor that the daemon's tick drives.
//
// Thread safety: a serialised object. Every member runs on strand(); the
// daemon calls them there one at a time. The download and the unpacking run
// on the blocking pool and come back to the strand, so updateStatus is
// answered while they run. Failures: handle() never throws; every outcome
// is a reply whose "error" is an UpdateFailure or HelperFailure code, and
// "updateFailed" for any other error. Clean-up ignores removal errors.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>

#include "Brisko/SignedUpdate.h"
#include "Brisko/UpdateManifest.h"
#include "SentrelKit/MacTrashRemoval.h"
#include "SentrelKit/MacUpdateInstaller.h"
#include "SentrelKit/UpdateController.h"

namespace SentrelKit {

class MacUpdateController final : public UpdateController, public std::enable_shared_from_this<MacUpdateController> {
public:
    struct Options {
        // The console user's id, or none.
        std::function<std::optional<uid_t>()> consoleUser;
        // Streams the manifest's archive into the file, reporting percents;
        // blocking, run on the pool. Default: Brisko::UpdateDownload.
        std::function<void(const Brisko::UpdateManifest&, const std::filesystem::path&,
                           const std::function<void(int)>&)>
            download;
        MacUpdateInstaller::SignatureCheck verifySignatures = MacUpdateInstaller::defaultSignatureCheck;
    };

    struct Cleanup {
        std::optional<std::string> droppedResultVersion;
        bool clearedStage = false;
    };

    // Rebuilds the state from disk (a prepared stage comes back ready at 100).
    static std::shared_ptr<MacUpdateController> create(asio::any_io_executor io, asio::any_io_executor pool,
                                                       std::uint32_t owner);
    static std::shared_ptr<MacUpdateController> create(asio::any_io_executor io, asio::any_io_executor pool,
                                                       std::uint32_t owner, Options options);

    const asio::strand<asio::any_io_executor>& strand() const override { return strand_; }
    asio::awaitable<Brisko::HelperReply> handle(Brisko::HelperCommand command, std::int32_t peerPID) override;
    std::optional<Brisko::UpdateProgress> progress() const override { return progress_; }
    bool working() const override { return working_; }
    void cleanupStaleArtifacts() override;
    void trashTick(std::chrono::system_clock::time_point now) override;

    // Drops a result the running release has reached and a stage that is
    // no prepared, complete one, unless an update job or task runs.
    static Cleanup cleanupStaleFilesystem(std::uint32_t owner, bool hasActiveWork);

private:
    MacUpdateController(asio::any_io_executor io, asio::any_io_executor pool, std::uint32_t owner, Options options);

    Brisko::HelperReply reply(std::optional<std::string> error = std::nullopt) const;
    Brisko::HelperReply answer(const Brisko::HelperCommand& command, std::int32_t peerPID);
    Brisko::HelperReply prepareUpdate(const Brisko::HelperCommand& command);
    Brisko::HelperReply updateStatus();
    Brisko::HelperReply installUpdate(std::int32_t peerPID);
    Brisko::HelperReply confirmUpdate();
    bool ownerHoldsConsole() const;
    void prepare(Brisko::UpdateManifest manifest);
    void downloaded(const Brisko::UpdateManifest& manifest, std::exception_ptr failure);
    void prepared(std::exception_ptr failure);

    asio::strand<asio::any_io_executor> strand_;
    asio::any_io_executor pool_;
    std::uint32_t owner_;
    Options options_;
    MacTrashMonitor trash_;
    std::optional<Brisko::UpdateProgress> progress_;
    std::optional<Brisko::SignedUpdate> release_;
    bool working_ = false;
};

}  // namespace SentrelKit
