#pragma once
// The helper's control-socket listener: one command and one reply per
// connection. It accepts on threads of its own and, before anything waits,
// closes a connection whose peer is not the owner, is not in the helper's own
// user and pid namespaces, or already holds four connections (so one process
// of the owner cannot take every permit). That look at the peer (its
// credentials, its process handle, its namespaces) is the connection's only
// one: every later check names the same process through it. Then it takes
// one of eight permits per connection (returned exactly once, whatever the
// outcome) and sets the connection up: its whole frame in the socket within
// 6 s of the permit, or within heldWithoutFrame of it while another
// connection waits for a permit (so that peers which connect and send
// nothing, or drip their command, give their permits back to those that
// wait instead of holding them to the deadline), the peer's code signature
// (the peer's executable is hashed), that frame written by the peer process
// itself (the kernel names the writer of each byte), the strict command
// decoding and, once per connection, that no other process holds the peer's
// end. Only then does the command reach the handler; the reply is written as
// one frame within 6 s and the connection closes. The listening socket must
// pass credentials (platform::listenAtSocketFile), or every command is
// refused.
//
// Refusals: a peer of another user or of other namespaces, a fifth
// connection of one process, unsigned or foreign code, a command
// written by another process than the peer, a frame of 0 or
// more than 65,536 bytes, a frame not complete within 6 s (a drip feeder
// gets no more) or, while others wait, within heldWithoutFrame, unknown keys, a routing policy with an unknown key, an
// invalid payload, a peer process id of 1 or less: closed, no byte written,
// nothing logged. A command whose version does not fit its operation gets the
// base reply with "unsupportedRoutingPolicy". A ninth connection is accepted
// and waits for a permit; later ones wait in the listen backlog. A frame is
// judged complete by its length header and the bytes queued (a few
// milliseconds' pauses while only a part is there); its read names the
// writers.
//
// What it promises. Against another user: nothing of theirs is read, and
// they hold no permit. Against an unsigned process of the owner: it gets no
// command through by connecting and exec'ing a signed program, by sharing
// or passing the connection, by writing the command from a child, or by
// naming the signed program as the writer from a user and pid namespace of
// its own, or by writing into a signed program that is still dumpable
// (refused as such), and it holds at most its four connections (the owner
// may still start many processes). Against a signed program that the owner
// controls: one started under a preload library (also one hidden in a
// private copy of a system library's pages), a tracer or foreign or
// anonymous code is refused on every connection, its signature remembered or
// not; code put into it before it marks itself non-dumpable is not seen
// (platform/PeerIdentity.h says what remains). The checks read the peer's
// own /proc entries, its table and its descendants': their cost is bounded
// by the peer, not by the number of processes on the machine.
//
// Threads: the listener runs its own, one per permit and one more, each of
// which blocks in accept on the listening socket (the kernel wakes one for
// each connection), so that connections are taken, looked at and set up side
// by side, the way a bare server serves them, and none of it waits on the
// daemon's io thread: the set-up's checks may hash a file, and the frame may
// come slowly. The permits and the
// places of each peer are counted under a lock. A connection stays on its
// thread from its accept to its close but for the handler: its awaitable
// starts on the io_context (two connections' handlers may start side by
// side where the context runs on several threads: a handler serialises what
// it shares itself) and the thread waits for its reply, then encodes and
// writes it there, within the reply's deadline. A thread never blocks the
// io_context. serve() never throws; stop() may be called
// from any thread; the destructor waits for every thread, at most for a
// set-up in progress (the reply's deadline), never for a handler.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>

#include "Brisko/HelperCommand.h"
#include "Brisko/HelperReply.h"
#include "platform/PeerCredentials.h"
#include "platform/PeerIdentity.h"
#include "platform/UniqueFd.h"

namespace SentrelKit {

class HelperControlListener : public std::enable_shared_from_this<HelperControlListener> {
public:
    // Throws to refuse the peer of the connection. `peer` is the listener's
    // look at it: the owner, in the helper's own namespaces.
    using VerifyPeer = std::function<void(int fd, const platform::ConnectedPeer& peer)>;
    // Never throws: every outcome is a reply. The command comes validated,
    // once, here where it arrived; nothing after it validates again.
    using Handler = std::function<asio::awaitable<Brisko::HelperReply>(Brisko::HelperCommand::Decoded command,
                                                                       std::int32_t peerPID)>;

    static constexpr std::size_t permits = 8;
    // Connections that one peer process may hold at once, waiting or served.
    static constexpr std::size_t permitsPerPeer = 4;
    static constexpr std::int64_t timeoutSeconds = 6;
    // How long a permit holder may go without its whole command once
    // another connection waits for a permit.
    static constexpr std::chrono::milliseconds heldWithoutFrame{1000};

    // The app, the helper itself and the command-line tool.
    static const std::vector<std::string>& allowedPeerIdentifiers();
    // The peer's code must be signed by `team` under one of the allowed
    // identifiers.
    static VerifyPeer signatureVerifier(std::string team);

    // The reply the listener and the daemon make themselves: idle, the
    // helper's capabilities, and the error if any.
    static Brisko::HelperReply baseReply(std::optional<std::string> error = std::nullopt);

    // The listener's threads: one per permit and one for the connection
    // that waits for a permit.
    static constexpr std::size_t threads = permits + 1;

    // frameDeadline: the time a permit holder has for its frame while nobody
    // waits (the daemon's is timeoutSeconds; a test's may be longer).
    static std::shared_ptr<HelperControlListener> create(
        asio::any_io_executor io, VerifyPeer verifyPeer,
        std::chrono::seconds frameDeadline = std::chrono::seconds(timeoutSeconds));
    HelperControlListener(const HelperControlListener&) = delete;
    HelperControlListener& operator=(const HelperControlListener&) = delete;
    ~HelperControlListener();

    // Serves the bound, listening socket (taken over) for the owner until
    // stop() or an accept error other than EINTR. Connections in progress
    // finish on their own. Once only: a second call returns at once.
    asio::awaitable<void> serve(platform::UniqueFd listening, std::uint32_t owner, Handler handle);
    void stop();

    // Permits not taken now (for the tests).
    std::size_t freePermits() const;

private:
    struct State;
    HelperControlListener(asio::any_io_executor io, VerifyPeer verifyPeer, std::chrono::seconds frameDeadline);

    std::shared_ptr<State> state_;
};

}  // namespace SentrelKit
