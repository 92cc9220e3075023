#include "SentrelKit/HelperControlListener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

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
           operation != Operation::status && operation != Operation::updateStatus &&
           operation != Operation::helperFacts;
}

// One handler's run, from the io context back to the connection's thread:
// its answer, or none once the listener is gone and nobody waits. The answer
// (the largest of every reply) is moved once into it and once out.
struct Call {
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    std::optional<Brisko::HelperReply> answer;

    void finish(std::optional<Brisko::HelperReply>&& answered) {
        {
            std::lock_guard guard(lock);
            if (done) return;
            answer = std::move(answered);
            done = true;
        }
        // Once the lock is free, so that the thread woken does not sleep
        // again on it at once. Whoever finishes holds the call.
        finished.notify_one();
    }
};

asio::awaitable<void> runHandler(std::shared_ptr<const HelperControlListener::Handler> handle,
                                 std::shared_ptr<Call> call, Brisko::HelperCommand::Decoded command,
                                 std::int32_t peerPID) {
    std::optional<Brisko::HelperReply> answered;
    try {
        auto handled = (*handle)(std::move(command), peerPID);
        answered.emplace(co_await std::move(handled));
    } catch (const std::exception&) {
        // A handler never throws; were one to, the peer sees a close.
    }
    call->finish(std::move(answered));
}

struct Setup {
    enum class Outcome { refused, unsupported, accepted };
    Outcome outcome = Outcome::refused;
    std::optional<Brisko::HelperCommand::Decoded> command;
};

}  // namespace

// What the listener and its threads share. The threads are the listener's:
// it joins them before it goes, so they use the state freely.
struct HelperControlListener::State {
    State(asio::any_io_executor executor, VerifyPeer verify, std::chrono::seconds frame)
        : io(executor),
          strand(asio::make_strand(executor)),
          verifyPeer(std::move(verify)),
          frameDeadline(frame),
          ended(strand, asio::steady_timer::time_point::max()),
          contention(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

    // Where handlers start, and the strand of serve()'s wait.
    asio::any_io_executor io;
    asio::strand<asio::any_io_executor> strand;
    const VerifyPeer verifyPeer;
    const std::chrono::seconds frameDeadline;
    platform::ConnectionsPerPeer perPeer{permitsPerPeer};

    // Set once by serve(), before any thread starts.
    platform::UniqueFd listening;
    std::uint32_t owner = 0;
    std::shared_ptr<const Handler> handle;
    std::vector<std::thread> threads;

    mutable std::mutex lock;
    std::condition_variable permitFreed;
    std::size_t free = permits;
    // Threads waiting for a permit, and permits handed to them that they
    // have not taken yet: a permit that frees goes straight to a waiter, so
    // a thread back from its own connection cannot take it first.
    std::size_t waiting = 0;
    std::size_t handed = 0;
    bool serving = false;
    bool stopped = false;
    // The listener is gone: no thread waits for a handler any more.
    bool abandoned = false;
    std::vector<std::shared_ptr<Call>> calls;

    // serve()'s wait, on the strand.
    asio::steady_timer ended;
    bool acceptingEnded = false;

    // Readable while a connection waits for a permit that nobody handed it
    // yet: what a permit holder that has not sent its frame polls beside
    // its socket. Without it (no eventfd) holders keep the whole deadline.
    platform::UniqueFd contention;
    bool contended = false;

    bool acquirePermit();
    void settleContentionLocked();
    bool othersWait() const;
    bool awaitFrame(int fd, std::chrono::steady_clock::time_point permitted) const;
    void releasePermit();
    void releaseLocked();
    void endAccepting(const std::shared_ptr<State>& self);
    void acceptLoop(const std::shared_ptr<State>& self);
    void serveConnection(int fd, const platform::ConnectedPeer& peer);
    Setup setUp(int fd, const platform::ConnectedPeer& peer) const;
    std::optional<Brisko::HelperReply> answer(Brisko::HelperCommand::Decoded command, std::int32_t peerPID);
};

bool HelperControlListener::State::acquirePermit() {
    std::unique_lock guard(lock);
    if (stopped) return false;
    if (free > 0) {
        --free;
        return true;
    }
    ++waiting;
    settleContentionLocked();
    permitFreed.wait(guard, [&] { return handed > 0 || stopped; });
    --waiting;
    if (handed == 0) {
        settleContentionLocked();
        return false;
    }
    --handed;
    settleContentionLocked();
    if (!stopped) return true;
    releaseLocked();
    return false;
}

void HelperControlListener::State::releasePermit() {
    std::lock_guard guard(lock);
    releaseLocked();
}

void HelperControlListener::State::releaseLocked() {
    if (waiting > handed) {
        ++handed;
        settleContentionLocked();
        permitFreed.notify_one();
        return;
    }
    ++free;
}

void HelperControlListener::State::settleContentionLocked() {
    const bool now = waiting > handed;
    if (!contention || now == contended) return;
    std::uint64_t count = 1;
    const ssize_t done =
        now ? ::write(contention.get(), &count, sizeof count) : ::read(contention.get(), &count, sizeof count);
    if (done == static_cast<ssize_t>(sizeof count)) contended = now;
}

bool HelperControlListener::State::othersWait() const {
    std::lock_guard guard(lock);
    return waiting > handed;
}

// Whether the peer's whole frame is in the socket (or the socket is at its
// end or failed, which the read then finds), within the frame's deadline;
// while another connection waits for a permit, within heldWithoutFrame of
// this one's permit. Only polls and peeks: the read stays readFrame's, which
// names the writer of every byte. A partial frame is looked at again every
// few milliseconds, as polling its socket would return at once.
bool HelperControlListener::State::awaitFrame(int fd, std::chrono::steady_clock::time_point permitted) const {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    const auto whole = permitted + frameDeadline;
    const auto shortened = permitted + heldWithoutFrame;
    for (;;) {
        int buffered = 0;
        if (::ioctl(fd, FIONREAD, &buffered) != 0) return true;
        if (buffered >= 4) {
            unsigned char header[4] = {};
            const ssize_t peeked = ::recv(fd, header, sizeof header, MSG_PEEK | MSG_DONTWAIT);
            if (peeked != static_cast<ssize_t>(sizeof header)) return true;
            const std::size_t length = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                                       (std::size_t{header[2]} << 8) | std::size_t{header[3]};
            if (length == 0 || length > Socket::maximumMessage ||
                static_cast<std::size_t>(buffered) >= sizeof header + length)
                return true;
        }
        const bool waited = othersWait();
        const auto limit = waited ? std::min(whole, shortened) : whole;
        const auto now = Clock::now();
        if (now >= limit) return false;
        auto pause = std::chrono::ceil<std::chrono::milliseconds>(limit - now);
        // A part of the frame is there: its socket stays readable, so the
        // wait is a short pause that only the peer's close ends. Others
        // already waiting: only the socket and the shortened limit count.
        const short events = buffered > 0 ? POLLRDHUP : POLLIN | POLLRDHUP;
        if (buffered > 0) pause = std::min<std::chrono::milliseconds>(pause, 5ms);
        pollfd entries[2] = {{fd, events, 0}, {contention.get(), POLLIN, 0}};
        const nfds_t count = waited || !contention ? 1 : 2;
        const int ready = ::poll(entries, count, static_cast<int>(std::min<std::int64_t>(pause.count(), 1000)));
        if (ready < 0 && errno != EINTR) return true;
        if (ready > 0 && (entries[0].revents & (POLLHUP | POLLERR | POLLNVAL | POLLRDHUP)) != 0) return true;
    }
}

void HelperControlListener::State::endAccepting(const std::shared_ptr<State>& self) {
    {
        std::lock_guard guard(lock);
        if (stopped) return;
        stopped = true;
        permitFreed.notify_all();
        // Every thread blocked in accept returns (EINVAL), and so does every
        // later accept; a client that connects now is refused.
        if (listening) ::shutdown(listening.get(), SHUT_RDWR);
    }
    asio::post(strand, [self] {
        self->acceptingEnded = true;
        self->ended.cancel();
    });
}

void HelperControlListener::State::acceptLoop(const std::shared_ptr<State>& self) {
    for (;;) {
        {
            std::lock_guard guard(lock);
            if (stopped) return;
        }
        platform::UniqueFd socket(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!socket) {
            if (errno == EINTR) continue;
            endAccepting(self);
            return;
        }
        // Closed before its permit is given back, after its place among the
        // peer's connections.
        platform::ConnectionsPerPeer::Hold hold;
        bool permitted = false;
        try {
            // The cheap checks come before a permit, so that nobody but the
            // owner's processes of this system's namespaces waits for one,
            // and none of those holds more than its share. Another user's
            // peer is refused on its credentials alone.
            auto peer = platform::ConnectedPeer::look(socket.get(), owner);
            if (!peer) continue;
            hold = perPeer.take(peer->pid());
            if (!hold) continue;
            if (!acquirePermit()) return;
            permitted = true;
            serveConnection(socket.get(), *peer);
        } catch (const std::exception&) {
            // Out of memory: the peer sees a close.
        }
        // The peer's place first: a client that waits for the close before it
        // connects again must find its share free then.
        hold.reset();
        socket.reset();
        if (permitted) releasePermit();
    }
}

Setup HelperControlListener::State::setUp(int fd, const platform::ConnectedPeer& peer) const {
    Setup setup;
    const auto permitted = std::chrono::steady_clock::now();
    try {
        // A peer that holds its permit without sending its command gives it
        // back once others wait, before its signature is even looked at.
        if (!awaitFrame(fd, permitted)) return setup;
        verifyPeer(fd, peer);
        // A process that shares the peer's end cannot write the command:
        // the kernel names the writer of every byte. The connection records
        // writers from its start, as its listening socket does; where that
        // one does not, no writer is named and the command is refused.
        pid_t writer = 0;
        const std::string body =
            platform::readFrame(fd, platform::Deadline::at(permitted + frameDeadline), Socket::maximumMessage, &writer,
                                platform::WritersRecorded::fromTheStart);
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

std::optional<Brisko::HelperReply> HelperControlListener::State::answer(Brisko::HelperCommand::Decoded command,
                                                                        std::int32_t peerPID) {
    auto call = std::make_shared<Call>();
    {
        std::lock_guard guard(lock);
        if (abandoned) return std::nullopt;
        calls.push_back(call);
    }
    asio::co_spawn(io, runHandler(handle, call, std::move(command), peerPID), asio::detached);
    // The thread sleeps until the handler's answer is there: a thread that
    // looked for it instead would take the CPU from the io thread making it.
    std::optional<Brisko::HelperReply> answered;
    {
        std::unique_lock guard(call->lock);
        call->finished.wait(guard, [&] { return call->done; });
        answered = std::move(call->answer);
    }
    std::lock_guard guard(lock);
    std::erase(calls, call);
    return answered;
}

void HelperControlListener::State::serveConnection(int fd, const platform::ConnectedPeer& peer) {
    Setup setup = setUp(fd, peer);
    std::optional<std::string> reply;
    if (setup.outcome == Setup::Outcome::unsupported) {
        reply = baseReply(std::string(Brisko::toString(Brisko::HelperControlError::unsupportedRoutingPolicy))).encode();
    } else if (setup.outcome == Setup::Outcome::accepted) {
        const Operation operation = setup.command->command.operation;
        std::optional<Brisko::HelperReply> answered = answer(std::move(*setup.command), peer.pid());
        if (answered) {
            if (logged(operation)) {
                const std::string phase(Brisko::toString(answered->phase));
                Brisko::DiagnosticFields fields;
                fields.action = Brisko::toString(operation);
                fields.phase = phase;
                if (answered->error) fields.code = *answered->error;
                Brisko::DiagnosticLog::shared().record(Brisko::DiagnosticEvent::operationFinished, fields);
            }
            try {
                reply = answered->encode();
            } catch (const std::exception&) {
                reply.reset();
            }
        }
    }
    if (!reply) return;
    try {
        // An empty or oversized reply is not sent at all (the peer sees a
        // close), and a peer that stops reading is closed at the deadline.
        platform::writeFrame(fd, *reply, platform::Deadline::after(std::chrono::seconds(timeoutSeconds)),
                             Socket::maximumMessage);
    } catch (const std::exception&) {
        // The peer left or stopped reading: only the close follows.
    }
}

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

std::shared_ptr<HelperControlListener> HelperControlListener::create(asio::any_io_executor io, VerifyPeer verifyPeer,
                                                                     std::chrono::seconds frameDeadline) {
    return std::shared_ptr<HelperControlListener>(
        new HelperControlListener(std::move(io), std::move(verifyPeer), frameDeadline));
}

HelperControlListener::HelperControlListener(asio::any_io_executor io, VerifyPeer verifyPeer,
                                             std::chrono::seconds frameDeadline)
    : state_(std::make_shared<State>(std::move(io), std::move(verifyPeer), frameDeadline)) {}

HelperControlListener::~HelperControlListener() {
    state_->endAccepting(state_);
    {
        // A thread that waits for a handler gives the connection up: the
        // handler may never end once the daemon stops.
        std::lock_guard guard(state_->lock);
        state_->abandoned = true;
        for (auto& call : state_->calls) call->finish(std::nullopt);
    }
    for (auto& thread : state_->threads) thread.join();
}

void HelperControlListener::stop() { state_->endAccepting(state_); }

std::size_t HelperControlListener::freePermits() const {
    std::lock_guard guard(state_->lock);
    return state_->free;
}

asio::awaitable<void> HelperControlListener::serve(platform::UniqueFd listening, std::uint32_t owner, Handler handle) {
    std::shared_ptr<State> state = state_;
    {
        std::lock_guard guard(state->lock);
        if (state->serving || state->stopped) co_return;
        state->serving = true;
        // The threads block in accept: the kernel wakes one of them for each
        // connection.
        const int flags = ::fcntl(listening.get(), F_GETFL);
        if (flags < 0 || ::fcntl(listening.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) co_return;
        ::fcntl(listening.get(), F_SETFD, FD_CLOEXEC);
        state->listening = std::move(listening);
        state->owner = owner;
        state->handle = std::make_shared<const Handler>(std::move(handle));
        try {
            for (std::size_t i = 0; i < threads; ++i)
                state->threads.emplace_back([state] { state->acceptLoop(state); });
        } catch (const std::system_error&) {
            // Fewer threads serve fewer connections at once. With none,
            // serving ends: the socket closes and clients are refused.
            if (state->threads.empty()) {
                state->stopped = true;
                state->listening.reset();
                co_return;
            }
        }
    }
    // The threads end accepting; serve() returns then, as the connections
    // in progress finish on their own.
    auto wait = [state]() -> asio::awaitable<void> {
        while (!state->acceptingEnded) {
            std::error_code ignored;
            co_await state->ended.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
    };
    co_await asio::co_spawn(state->strand, wait(), asio::use_awaitable);
}

}  // namespace SentrelKit
