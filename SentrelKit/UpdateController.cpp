/*
 * Answers update commands without carrying out an update: updateStatus gets the plain base reply,
 * any other operation a base reply with the updateUnavailable text. The peer's process id plays no
 * part.
 */
#include "SentrelKit/UpdateController.h"

#include "SentrelKit/HelperControlListener.h"

namespace SentrelKit {

MinimalUpdateController::MinimalUpdateController(asio::any_io_executor executor)
    : strand_(asio::make_strand(std::move(executor))) {}

asio::awaitable<Brisko::HelperReply> MinimalUpdateController::handle(Brisko::HelperCommand command, std::int32_t) {
    if (command.operation == Brisko::HelperCommand::Operation::updateStatus) {
        co_return HelperControlListener::baseReply();
    }
    co_return HelperControlListener::baseReply(std::string(Brisko::toString(Brisko::UpdateFailure::updateUnavailable)));
}

}  // namespace SentrelKit
