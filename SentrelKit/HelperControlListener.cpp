#include "SentrelKit/HelperControlListener.h"

#include <fcntl.h>

#include <array>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "Brisko/Brand.h"
#include "Brisko/DiagnosticLog.h"
#include "Brisko/HelperControlError.h"
#include "Brisko/HelperControlSocket.h"
#include "platform/Deadline.h"
#include "platform/FramedSocket.h"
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
};

// What a connection carries from its accept to its close: the socket (of the
// strand), the one look at its peer, and its place among the peer's
// connections.
struct HelperControlListener::Connection {
    asio::local::stream_protocol::socket socket;
    platform::ConnectedPeer peer;
    platform::ConnectionsPerPeer::Hold hold;
};

const std::vector<std::string>& HelperControlListener::allowedPeerIdentifiers() {
    static const std::vector<std::string> identifiers = {std::string(Brisko::Brand::bundleId),
                                                         std::string(Brisko::Brand::helperIdentifier),
                                                         std::string(Brisko::Brand::bundleId) + ".cli"};
    return identifiers;
}

HelperControlListener::VerifyPeer HelperControlListener::signatureVerifier(std::string team) {
    return [team = std::move(team)](int fd, const platform::ConnectedPeer& peer) {
        // The sole-holder check runs once, after the command is read.
        Socket::authenticatePeerSignatureBeforeRead(fd, peer, allowedPeerIdentifiers(), team);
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
        if (stopped_) break;
        ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
        // The cheap checks come before a permit, so that nobody but the
        // owner's processes of this system's namespaces waits for one, and
        // none of those holds more than its share. Another user's peer is
        // refused on its credentials alone.
        auto peer = platform::ConnectedPeer::look(socket.native_handle(), owner);
        if (!peer) continue;
        auto hold = perPeer_.take(peer->pid());
        if (!hold) continue;
        auto connection =
            std::make_shared<Connection>(Connection{std::move(socket), std::move(*peer), std::move(hold)});
        co_await acquirePermit();
        if (stopped_) {
            releasePermit();
            break;
        }
        asio::co_spawn(strand_, handleConnection(self, std::move(connection), handle), asio::detached);
    }
    std::error_code ignored;
    acceptor_.close(ignored);
}

HelperControlListener::Setup HelperControlListener::setUp(const HelperControlListener& self, Connection& connection) {
    Setup setup;
    const int fd = connection.socket.native_handle();
    const platform::ConnectedPeer& peer = connection.peer;
    try {
        self.verifyPeer_(fd, peer);
        // A process that shares the peer's end cannot write the command:
        // the kernel names the writer of every byte.
        pid_t writer = 0;
        const std::string body = platform::readFrame(
            fd, platform::Deadline::after(std::chrono::seconds(timeoutSeconds)), Socket::maximumMessage, &writer);
        if (writer != peer.pid()) return setup;
        try {
            setup.command = Brisko::HelperCommand::decodeValidated(body);
        } catch (const Brisko::HelperControlException& error) {
            if (error.error() != Brisko::HelperControlError::unsupportedRoutingPolicy) throw;
        }
        // Nobody else may read the reply off the peer's end. This is the
        // connection's one look at who holds it.
        if (!platform::peerEndHeldOnlyBy(fd, peer)) return setup;
        setup.outcome = setup.command ? Setup::Outcome::accepted : Setup::Outcome::unsupported;
    } catch (const std::exception&) {
        setup.outcome = Setup::Outcome::refused;
    }
    return setup;
}

asio::awaitable<void> HelperControlListener::handleConnection(std::shared_ptr<HelperControlListener> self,
                                                              std::shared_ptr<Connection> connection, Handler handle) {
    // Only the set-up leaves the strand: its checks and its read may block.
    // The handler's awaitable starts here and hops to the object that owns
    // the command and back; the reply is encoded and written here.
    auto work = [self, connection]() -> asio::awaitable<Setup> { co_return setUp(*self, *connection); };
    Setup setup;
    try {
        setup = co_await asio::co_spawn(self->pool_, work(), asio::use_awaitable);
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
            auto handled = handle(std::move(*setup.command), connection->peer.pid());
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
            co_await self->writeReply(connection, *reply);
        } catch (const std::exception&) {
            // The peer left or stopped reading: only the close follows.
        }
    }
    std::error_code ignored;
    connection->socket.close(ignored);
    connection->hold.reset();
    self->releasePermit();
}

asio::awaitable<void> HelperControlListener::writeReply(std::shared_ptr<Connection> connection,
                                                        const std::string& body) {
    // An empty or oversized reply is not sent at all: the peer sees a close.
    if (body.empty() || body.size() > Socket::maximumMessage) co_return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    const auto length = static_cast<std::uint32_t>(body.size());
    const std::array<unsigned char, 4> prefix{
        static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
        static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
    auto& socket = connection->socket;
    std::error_code error;
    socket.non_blocking(true, error);
    if (error) co_return;
    // The reply of a fresh connection nearly always fits the socket's
    // buffer, so it goes at once, in one call.
    const std::array<asio::const_buffer, 2> frame{asio::buffer(prefix), asio::buffer(body)};
    const std::size_t sent = asio::write(socket, frame, error);
    if (!error || error != asio::error::would_block) co_return;
    // The rest waits for room on the reactor, never on the strand, and the
    // deadline closes a peer that stops reading.
    std::vector<asio::const_buffer> rest;
    if (sent < prefix.size()) rest.push_back(asio::buffer(prefix.data() + sent, prefix.size() - sent));
    const std::size_t bodySent = sent < prefix.size() ? 0 : sent - prefix.size();
    rest.push_back(asio::buffer(body.data() + bodySent, body.size() - bodySent));
    auto timer = std::make_shared<asio::steady_timer>(strand_, deadline);
    timer->async_wait([connection](const std::error_code& expired) {
        std::error_code ignored;
        if (!expired) connection->socket.cancel(ignored);
    });
    co_await asio::async_write(socket, rest, asio::redirect_error(asio::use_awaitable, error));
    timer->cancel();
}

}  // namespace SentrelKit
