#pragma once
// What the daemon asks of the helper's update side: the four update
// commands, the state its tick reads (the progress of an update, whether an
// update task runs), the clean-up of an interrupted install, and the tick of
// the Trash monitor that starts the helper's removal after the app was
// trashed.
//
// Thread safety: the daemon calls every member on the controller's own
// strand (strand()), one at a time; handle() may suspend and let other calls
// in. Failures: handle() never throws, every outcome is a reply; the rest
// never throw.
#include <chrono>
#include <cstdint>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>

#include "Brisko/HelperCommand.h"
#include "Brisko/HelperReply.h"
#include "Brisko/UpdateManifest.h"

namespace SentrelKit {

class UpdateController {
public:
    virtual ~UpdateController() = default;
    virtual const asio::strand<asio::any_io_executor>& strand() const = 0;
    // prepareUpdate, updateStatus, installUpdate and confirmUpdate, with the
    // peer's process id.
    virtual asio::awaitable<Brisko::HelperReply> handle(Brisko::HelperCommand command, std::int32_t peerPID) = 0;
    // The progress of the current update, if any.
    virtual std::optional<Brisko::UpdateProgress> progress() const = 0;
    // An update task runs now.
    virtual bool working() const = 0;
    // Removes what an interrupted install left while the progress reads
    // "installing".
    virtual void cleanupStaleArtifacts() = 0;
    // One step of the Trash monitor at this wall-clock instant.
    virtual void trashTick(std::chrono::system_clock::time_point now) = 0;
};

}  // namespace SentrelKit
