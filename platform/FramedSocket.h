#pragma once
// The one framed transport of the system's local sockets: a Unix-domain
// stream socket that carries frames of a 4-byte big-endian length and a body
// of 1 to `maximumBody` bytes. The helper's control socket, the XPC layer and
// the agent endpoint all speak it; each picks its own frame limit and its own
// peer checks on top.
//
// Deadlines: every read and write of a frame is bounded by one deadline for
// the whole frame (length and body together), never per system call, so a
// peer that drips a byte at a time gets no more time than one that sends at
// once. A client that wants one deadline for its whole exchange passes the
// same Deadline to connect, write and read.
//
// Failures: every function here raises FramedSocketError, which carries a
// code for the wire (what a peer or a caller is told) and a cause for the log
// (what actually went wrong: the call, errno, the byte counts). Codes:
//   invalidMessage  an unusable socket path; a file that is not a socket holds it
//   unavailable     socket, connect, send or receive failed; the deadline
//                   passed; the peer closed early; a live listener owns the path
//   untrustedPeer   the peer's user is not the one the rule names
//   tooLarge        a body of 0 bytes or more than the frame limit (nothing is
//                   sent; a received length outside it is refused unread)
//
// Every descriptor opened here is close-on-exec. Writes never raise SIGPIPE.
// The functions are thread-safe; a descriptor is used by one thread at a time.
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/Deadline.h"
#include "platform/PeerCredentials.h"
#include "platform/UniqueFd.h"

namespace platform {

enum class FramedSocketFailure { invalidMessage, unavailable, untrustedPeer, tooLarge };

std::string_view toString(FramedSocketFailure failure);

class FramedSocketError : public std::runtime_error {
public:
    // what() is the cause.
    FramedSocketError(FramedSocketFailure failure, const std::string& cause);
    FramedSocketFailure failure() const noexcept { return failure_; }
    const char* cause() const noexcept { return what(); }

private:
    FramedSocketFailure failure_;
};

// The frame limit of the control socket and the XPC layer.
inline constexpr std::size_t defaultMaximumFrame = 65536;

// The address of an absolute socket path without NUL that fits sun_path with
// its terminating zero (invalidMessage otherwise), for a peer that needs the
// plain address. The functions below take a path of any length: a longer
// one is bound and reached through its folder (SocketAddress).
sockaddr_un unixSocketAddress(std::string_view path);

// Opens a stream socket and connects it to `path`; a connect that blocks
// (the listener's backlog is full) waits until the deadline. The socket
// records the writer of everything it receives (SO_PASSCRED), for readFrame.
UniqueFd connectUnixSocket(std::string_view path, const Deadline& deadline);

// One frame out: the length and the body in one buffer, sent until every
// byte is out or the deadline passes.
void writeFrame(int fd, std::string_view body, const Deadline& deadline, std::size_t maximumBody = defaultMaximumFrame);
// One frame in: exactly the length, then exactly the body, both before the
// deadline.
std::string readFrame(int fd, const Deadline& deadline, std::size_t maximumBody = defaultMaximumFrame);
// Whether the socket records who wrote what it receives (SO_PASSCRED) from
// its start. An accepted socket takes it from its listening socket
// (listenAtSocketFile turns it on), so a server need not turn it on again.
enum class WritersRecorded { turnOn, fromTheStart };

// The same, and `writer` receives the one process that wrote every byte of
// the frame, as the kernel recorded each send (SCM_CREDENTIALS); 0 when two
// processes wrote parts of it, or when the socket does not record writers.
// Turns SO_PASSCRED on for the socket unless `recorded` says it is on. A
// process in a pid namespace of its own may name another of that namespace,
// so the writer means something only for a peer in this process's own
// namespaces.
std::string readFrame(int fd, const Deadline& deadline, std::size_t maximumBody, pid_t* writer,
                      WritersRecorded recorded = WritersRecorded::turnOn);

// Sets the socket's own receive and send timeouts (SO_RCVTIMEO,
// SO_SNDTIMEO), which the two functions below turn into frame deadlines.
// Raises unavailable when an option cannot be set.
void setSocketTimeouts(int fd, std::chrono::microseconds timeout);

// Waits until the peer closes its end (or sends a byte more, or fails), the
// deadline at most; raises nothing. For a client whose peer counts its
// connections: the peer closes after its reply, and the client's next
// connection should find this one gone.
void awaitPeerClose(int fd, const Deadline& deadline);

// The device and inode of the socket file at `path`, read without following
// a link: a listener that re-creates its socket gets another. Nothing when
// the path cannot be read.
struct SocketFileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};
std::optional<SocketFileIdentity> socketFileIdentity(std::string_view path);

// The deadline that a socket's own receive (SO_RCVTIMEO) or send
// (SO_SNDTIMEO) timeout gives one whole frame from now; never when unset.
Deadline receiveDeadlineOf(int fd);
Deadline sendDeadlineOf(int fd);

// One request that a listener has read completely: the connection, the peer
// as the kernel reported it at accept, and the request body.
struct FramedRequest {
    int fd;
    PeerCredentials peer;
    std::string body;
    // The one process that wrote every byte of the request, as the kernel
    // recorded each send; 0 when more than one did. A handler that checked
    // `peer.pid` refuses a request whose writer is another process.
    pid_t writer = 0;
    // Requests answered on this connection before this one (kept connections
    // only; otherwise always 0).
    std::size_t answered = 0;
    // What the handler left here while answering the connection's previous
    // request comes back with the next one; empty on its first. A handler
    // keeps there what it proved of the peer once for the whole connection.
    mutable std::shared_ptr<void> carried;
};

struct FramedListenerOptions {
    std::filesystem::path path;
    // The only user served. A peer of another user is closed at accept,
    // before a byte is read.
    uid_t peerUid = 0;
    // A cheap check of the peer at accept, before it takes a place (such as
    // its namespaces): nothing to serve it, else the refusal's cause for the
    // log, and the connection is closed unread. The rest of the peer's
    // checks are the handler's.
    std::function<std::optional<std::string>(int fd)> admitPeer;
    mode_t mode = 0666;
    std::size_t maximumBody = defaultMaximumFrame;
    // From accept to the last byte of the request frame; the reply frame
    // gets as long again.
    std::chrono::milliseconds frameTimeout = std::chrono::seconds(6);
    // Connections open at once, reading or being answered. One more is closed
    // at once, so slow peers cannot take every slot of an honest one for long.
    std::size_t maximumConnections = 64;
    // Of those, the most that one peer process holds at once; one more from
    // it is closed at once, so one process cannot take every slot.
    std::size_t maximumPerPeer = 8;
    // Threads that run the handler.
    std::size_t workers = 4;
    // How long a connection whose request was answered waits for its next
    // request, whole (0: every connection carries one request and is closed
    // after its reply). Only an answered connection is kept: one the handler
    // refused is closed, so a peer that is never served holds its slot for
    // frameTimeout at most. A peer that closes a kept connection ends it
    // quietly.
    std::chrono::milliseconds keptFor{0};
};

// Serves one socket path. Requests are read without blocking a thread: one
// thread accepts and reads every connection's request frame under its
// deadline, and only a complete request reaches the handler, on a worker.
// The handler returns the reply body, or nothing to close without a reply; an
// exception also closes without a reply. Each connection carries one request,
// or, with keptFor, one after another for as long as each is answered.
//
// Taking the path: a file that is not a socket is left alone (invalidMessage);
// a socket that someone answers on is left alone (unavailable); only a socket
// that refuses connections (a listener that died) is replaced. On stop the
// socket file is removed only when it is still the one this listener bound
// (same device and inode), so a successor's socket is never taken away.
//
// Failures after start (a refused peer, a slow frame, a failed reply) go to
// `log` with their cause, on the listener's threads; the peer sees a close.
class FramedListener {
public:
    using Handler = std::function<std::optional<std::string>(const FramedRequest& request)>;
    using Log = std::function<void(const FramedSocketError& error)>;

    // Binds and listens before returning; raises FramedSocketError when the
    // path cannot be taken.
    FramedListener(FramedListenerOptions options, Handler handler, Log log = {});
    ~FramedListener();
    FramedListener(const FramedListener&) = delete;
    FramedListener& operator=(const FramedListener&) = delete;

    // Stops accepting, closes connections still reading or kept, waits for
    // handlers in progress and closes their connections once answered (none
    // is kept past the stop), removes the socket file if it is still this
    // listener's. Idempotent.
    void stop();

    const std::filesystem::path& path() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace platform
