#include "SentrelKit/HelperControlListener.h"

#include <fcntl.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "Brisko/Brand.h"
#include "Brisko/DiagnosticLog.h"
#include "Brisko/HelperControlError.h"
#include "Brisko/HelperControlSocket.h"
#include "platform/PeerIdentity.h"

namespace SentrelKit {
namespace {

namespace Socket = Brisko::HelperControlSocket;
using Operation = Brisko::HelperCommand::Operation;

bool logged(Operation operation) {
    return operation != Operation::diagnostics && operation != Operation::diagnosticsPage &&
           operation != Operation::status && operation != Operation::updateStatus;
}

}  // namespace

struct HelperControlListener::Setup {
    enum class Outcome { refused, unsupported, accepted };
    Outcome outcome = Outcome::refused;
    std::optional<Brisko::HelperCommand::Decoded> command;
    std::int32_t pid = 0;
};

const std::vector<std::string>& HelperControlListener::allowedPeerIdentifiers() {
    static const std::vector<std::string> identifiers = {std::string(Brisko::Brand::bundleId),
                                                         std::string(Brisko::Brand::helperIdentifier),
                                                         std::string(Brisko::Brand::bundleId) + ".cli"};
    return identifiers;
}

HelperControlListener::VerifyPeer HelperControlListener::signatureVerifier(std::string team) {
    return [team = std::move(team)](int fd, std::uint32_t expectedUID) {
        Socket::authenticate(fd, expectedUID);
        // The sole-holder check runs once, after the command is read.
        Socket::authenticatePeerSignatureBeforeRead(fd, allowedPeerIdentifiers(), team);
    };
}

Brisko::HelperReply HelperControlListener::baseReply(std::optional<std::string> error) {
    return Brisko::HelperReply(Brisko::HelperReply::Phase::idle, std::nullopt, std::move(error));
}

std::shared_ptr<HelperControlListener> HelperControlListener::create(asio::any_io_executor io,
                                                                     asio::any_io_executor blockingPool,
                                                                     VerifyPeer verifyPeer) {
    return std::shared_ptr<HelperControlListener>(
        new HelperControlListener(std::move(io), std::move(blockingPool), std::move(verifyPeer)));
}

HelperControlListener::HelperControlListener(asio::any_io_executor io, asio::any_io_executor blockingPool,
                                             VerifyPeer verifyPeer)
    : strand_(asio::make_strand(io)),
      pool_(std::move(blockingPool)),
      verifyPeer_(std::move(verifyPeer)),
      acceptor_(strand_) {}

void HelperControlListener::stop() {
    asio::dispatch(strand_, [self = shared_from_this()] {
        self->stopped_ = true;
        std::error_code ignored;
        self->acceptor_.close(ignored);
        for (auto& timer : self->waiting_) timer->cancel();
    });
}

asio::awaitable<void> HelperControlListener::acquirePermit() {
    if (free_ > 0) {
        --free_;
        co_return;
    }
    // A permit that frees is handed straight to the first waiter.
    auto timer = std::make_shared<asio::steady_timer>(strand_, asio::steady_timer::time_point::max());
    waiting_.push_back(timer);
    std::error_code ended;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ended));
}

void HelperControlListener::releasePermit() {
    if (!waiting_.empty()) {
        auto next = waiting_.front();
        waiting_.pop_front();
        next->cancel();
        return;
    }
    ++free_;
}

asio::awaitable<void> HelperControlListener::serve(platform::UniqueFd listening, std::uint32_t owner, Handler handle) {
    // The loop takes permits that connections give back on the strand, so
    // every step of it must run there too. A coroutine resumes on its own
    // executor after each wait, not on the one it last hopped to: the loop
    // is a coroutine of the strand's, or a permit taken between two
    // resumptions on other threads races one given back.
    auto loop = acceptLoop(std::move(listening), owner, std::move(handle));
    co_await asio::co_spawn(strand_, std::move(loop), asio::use_awaitable);
}

asio::awaitable<void> HelperControlListener::acceptLoop(platform::UniqueFd listening, std::uint32_t owner,
                                                        Handler handle) {
    auto self = shared_from_this();
    std::error_code error;
    acceptor_.assign(asio::local::stream_protocol(), listening.get(), error);
    if (error) co_return;
    listening.release();
    while (!stopped_) {
        std::error_code accepted;
        asio::local::stream_protocol::socket socket =
            co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, accepted));
        if (accepted == asio::error::interrupted) continue;
        if (accepted) break;
        auto connection = std::make_shared<platform::UniqueFd>(socket.release());
        if (stopped_) break;
        ::fcntl(connection->get(), F_SETFD, FD_CLOEXEC);
        // The cheap checks come before a permit, so that nobody but the
        // owner's processes of this system's namespaces waits for one, and
        // none of those holds more than its share.
        auto hold = admit(connection->get(), owner);
        if (!hold) continue;
        co_await acquirePermit();
        if (stopped_) {
            releasePermit();
            break;
        }
        auto work = handleConnection(self, connection, std::move(hold), owner, handle);
        asio::co_spawn(pool_, std::move(work), asio::detached);
    }
    std::error_code ignored;
    acceptor_.close(ignored);
}

platform::ConnectionsPerPeer::Hold HelperControlListener::admit(int fd, std::uint32_t owner) {
    auto peer = platform::peerCredentials(fd);
    if (!peer || peer->uid != owner || !platform::peerInOwnNamespaces(fd)) return nullptr;
    return perPeer_.take(peer->pid);
}

asio::awaitable<void> HelperControlListener::handleConnection(std::shared_ptr<HelperControlListener> self,
                                                              std::shared_ptr<platform::UniqueFd> connection,
                                                              platform::ConnectionsPerPeer::Hold hold,
                                                              std::uint32_t owner, Handler handle) {
    // This runs on the pool from the start: the set-up, the reply's encoding
    // and its write block, and only the command itself leaves (the handler
    // hops to the object that owns it and back). The permit goes back on the
    // listener's strand once the connection is closed.
    const int fd = connection->get();
    Setup setup;
    try {
        Socket::configure(fd, timeoutSeconds);
        self->verifyPeer_(fd, owner);
        // A process that shares the peer's end cannot write the command:
        // the kernel names the writer of every byte.
        const std::string body = Socket::readFromPeer(fd);
        try {
            setup.command = Brisko::HelperCommand::decodeValidated(body);
        } catch (const Brisko::HelperControlException& error) {
            if (error.error() != Brisko::HelperControlError::unsupportedRoutingPolicy) throw;
        }
        setup.pid = Socket::peerPID(fd);
        // Nobody else may read the reply off the peer's end. This is the
        // connection's one look at who holds it.
        Socket::authenticateSoleHolder(fd);
        setup.outcome = setup.command ? Setup::Outcome::accepted : Setup::Outcome::unsupported;
    } catch (const std::exception&) {
        setup.outcome = Setup::Outcome::refused;
    }

    std::optional<std::string> reply;
    if (setup.outcome == Setup::Outcome::unsupported) {
        reply = baseReply(std::string(Brisko::toString(Brisko::HelperControlError::unsupportedRoutingPolicy))).encode();
    } else if (setup.outcome == Setup::Outcome::accepted) {
        const Operation operation = setup.command->command.operation;
        std::optional<Brisko::HelperReply> answered;
        try {
            auto handled = handle(std::move(*setup.command), setup.pid);
            answered = co_await std::move(handled);
        } catch (const std::exception&) {
            // A handler never throws; were one to, the peer sees a close.
        }
        if (answered) {
            Brisko::HelperReply& answer = *answered;
            if (logged(operation)) {
                const std::string phase(Brisko::toString(answer.phase));
                Brisko::DiagnosticFields fields;
                fields.action = Brisko::toString(operation);
                fields.phase = phase;
                if (answer.error) fields.code = *answer.error;
                Brisko::DiagnosticLog::shared().record(Brisko::DiagnosticEvent::operationFinished, fields);
            }
            try {
                reply = answer.encode();
            } catch (const std::exception&) {
                reply.reset();
            }
        }
    }
    if (reply) {
        try {
            Socket::write(fd, *reply);
        } catch (const std::exception&) {
            // The peer left or stopped reading: only the close follows.
        }
    }
    connection->reset();
    hold.reset();
    asio::post(self->strand_, [self] { self->releasePermit(); });
}

}  // namespace SentrelKit
