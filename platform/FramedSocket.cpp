/*
 * Carries frames, each a 4-byte big-endian length and a body, over Unix sockets for both clients
 * and a listener. Client calls work on a descriptor and wait in poll until a deadline. The
 * listener accepts, checks and reads on one context thread without blocking, passes each whole
 * request to a worker pool that runs the handler and writes the reply, and may then take the
 * connection back for another request. A shared slot goes with the connection through these stages
 * and keeps it counted. Stopping ends the context's thread first, then the workers, then whatever
 * they handed back.
 */
#include "platform/FramedSocket.h"

#include <asio.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "platform/SocketAddress.h"

namespace platform {
namespace {

[[noreturn]] void fail(FramedSocketFailure failure, const std::string& cause) {
    throw FramedSocketError(failure, cause);
}

std::string errnoText(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

// Waits until the descriptor is ready for `events` or the deadline passes.
bool waitReady(int fd, short events, const Deadline& deadline) {
    for (;;) {
        pollfd entry{fd, events, 0};
        // The time left is worked out anew each round, so repeated signals cannot stretch the wait
        // beyond the deadline.
        int ready = ::poll(&entry, 1, deadline.remainingMilliseconds());
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return true;  // let the next call report the error
    }
}

void sendAll(int fd, const char* data, std::size_t size, const Deadline& deadline) {
    std::size_t total = size;
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE.
        // MSG_DONTWAIT keeps even a blocking descriptor from waiting here, so that waitReady does
        // all the waiting and the deadline holds.
        ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            data += sent;
            size -= static_cast<std::size_t>(sent);
            continue;
        }
        if (sent == 0) fail(FramedSocketFailure::unavailable, "send wrote nothing");
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) fail(FramedSocketFailure::unavailable, errnoText("send"));
        // The clock is looked at only once the socket has no room, so a frame that fits at once is
        // sent even when its deadline has passed.
        if (deadline.expired() || !waitReady(fd, POLLOUT, deadline)) {
            fail(FramedSocketFailure::unavailable, "the frame's deadline passed with " + std::to_string(total - size) +
                                                       " of " + std::to_string(total) + " bytes sent");
        }
    }
}

// One receive that also learns which process wrote the bytes (the kernel's
// SCM_CREDENTIALS). An unprivileged sender may name only itself, but any
// process in a user and pid namespace of its own making may name any process
// of that namespace, so the writer counts only for a peer checked to be in
// this process's own namespaces (platform::identifyPeer). `writer`
// starts at -1; it becomes that pid, or 0 once two writers or an unknown one
// were seen.
ssize_t receiveNoting(int fd, char* data, std::size_t size, pid_t* writer) {
    if (writer == nullptr) return ::recv(fd, data, size, MSG_DONTWAIT);
    iovec part{data, size};
    // Room for one credentials message, aligned because the CMSG macros read the buffer as cmsghdr
    // structures.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got = ::recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (got <= 0) return got;
    // Stays 0, the mark of an unknown writer, when the kernel attached no credentials.
    pid_t from = 0;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS &&
            header->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred credentials{};
            std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
            from = credentials.pid;
        }
    }
    // Receives from pids 40, 40 and 51 take the value from -1 to 40, leave it there, then set it
    // to 0. From 0 it never becomes a pid again, because a later 40 differs from 0 and stores 0
    // once more.
    if (*writer == -1) {
        *writer = from;
    } else if (*writer != from) {
        *writer = 0;
    }
    return got;
}

// Without SO_PASSCRED on the receiving socket, recvmsg brings no credentials and receiveNoting
// would count the writer as unknown.
void noteWriters(int fd) {
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
        fail(FramedSocketFailure::unavailable, errnoText("setsockopt SO_PASSCRED"));
}

// Reads exactly size bytes and never asks for more, so the start of a following frame stays in the
// socket for the next read. A close or a passed deadline before the last byte throws, and the text
// tells how far the part had come.
void receiveAll(int fd, char* data, std::size_t size, const Deadline& deadline, const char* part, pid_t* writer) {
    std::size_t total = size;
    while (size > 0) {
        ssize_t got = receiveNoting(fd, data, size, writer);
        if (got > 0) {
            data += got;
            size -= static_cast<std::size_t>(got);
            continue;
        }
        if (got == 0) {
            fail(FramedSocketFailure::unavailable, std::string("the peer closed with ") + std::to_string(total - size) +
                                                       " of " + std::to_string(total) + " bytes of the frame's " +
                                                       part);
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) fail(FramedSocketFailure::unavailable, errnoText("recv"));
        if (deadline.expired() || !waitReady(fd, POLLIN, deadline)) {
            fail(FramedSocketFailure::unavailable, std::string("the frame's deadline passed with ") +
                                                       std::to_string(total - size) + " of " + std::to_string(total) +
                                                       " bytes of its " + part);
        }
    }
}

// The most significant byte goes first: a length of 258 gives the bytes 0, 0, 1, 2. Callers check
// the length beforehand, as the cast keeps only 32 bits.
std::string prefixOf(std::size_t length) {
    auto value = static_cast<std::uint32_t>(length);
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

std::uint32_t lengthOf(const unsigned char* prefix) {
    // Each byte is widened before the shift, since a byte of 128 or more moved up by 24 would not
    // fit a signed int. The bytes 0, 0, 1, 2 give 256 + 2 = 258.
    return (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) | (std::uint32_t{prefix[2]} << 8) |
           std::uint32_t{prefix[3]};
}

void checkLength(std::size_t length, std::size_t maximumBody, const char* direction) {
    if (length == 0 || length > maximumBody) {
        fail(FramedSocketFailure::tooLarge, std::string("a ") + direction + " frame of " + std::to_string(length) +
                                                " bytes is outside 1 to " + std::to_string(maximumBody));
    }
}

// Turns a socket's own time-out into a deadline that starts now. A time-out of zero means to the
// kernel that there is no limit, so it becomes never, and so does an option that cannot be read.
Deadline deadlineOf(int fd, int option) {
    struct timeval value {};
    socklen_t length = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, option, &value, &length) != 0 || (value.tv_sec == 0 && value.tv_usec == 0)) {
        return Deadline::never();
    }
    return Deadline::after(std::chrono::seconds(value.tv_sec) + std::chrono::microseconds(value.tv_usec));
}

void setTimeout(int fd, int option, std::chrono::milliseconds timeout) {
    struct timeval value {};
    // At least 1 ms, because a zero timeval would switch the time-out off and a deadline already
    // passed would wait for ever. A timeout of 1500 ms becomes 1 second and 500,000 microseconds.
    auto count = std::max<std::int64_t>(timeout.count(), 1);
    value.tv_sec = static_cast<time_t>(count / 1000);
    value.tv_usec = static_cast<suseconds_t>((count % 1000) * 1000);
    if (::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) != 0) {
        fail(FramedSocketFailure::unavailable, errnoText("setsockopt"));
    }
}

// The address of an absolute socket path of any length. A path that cannot
// be one is invalidMessage; a folder that cannot be opened is unavailable,
// as a connect to it would be.
SocketAddress addressOf(std::string_view path) {
    if (path.empty() || path.front() != '/')
        fail(FramedSocketFailure::invalidMessage, "the socket path is not absolute");
    if (path.find('\0') != std::string_view::npos)
        fail(FramedSocketFailure::invalidMessage, "the socket path holds NUL");
    std::error_code error;
    auto address = SocketAddress::of(std::filesystem::path(std::string(path)), error);
    if (!address) {
        const bool unusable = error == std::errc::filename_too_long || error == std::errc::invalid_argument;
        fail(unusable ? FramedSocketFailure::invalidMessage : FramedSocketFailure::unavailable,
             socketAddressProblem(std::string(path), error));
    }
    return std::move(*address);
}

// Whether someone accepts connections on the socket at `address` now. A full
// backlog (EAGAIN) is someone too.
bool someoneAnswers(const SocketAddress& address) {
    // Non-blocking, so that the probe returns at once instead of waiting for room in a full
    // backlog.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return false;
    if (::connect(fd.get(), address.address(), address.length()) == 0) return true;
    return errno == EAGAIN || errno == EINPROGRESS;
}

}  // namespace

std::string_view toString(FramedSocketFailure failure) {
    switch (failure) {
        case FramedSocketFailure::invalidMessage:
            return "invalidMessage";
        case FramedSocketFailure::unavailable:
            return "unavailable";
        case FramedSocketFailure::untrustedPeer:
            return "untrustedPeer";
        case FramedSocketFailure::tooLarge:
            return "tooLarge";
    }
    // Reached only by a value that is none of the enumerators.
    return "unavailable";
}

// An empty cause is replaced by the failure's name, so that what() always has some text.
FramedSocketError::FramedSocketError(FramedSocketFailure failure, const std::string& cause)
    : std::runtime_error(cause.empty() ? std::string(toString(failure)) : cause), failure_(failure) {}

sockaddr_un unixSocketAddress(std::string_view path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.front() != '/')
        fail(FramedSocketFailure::invalidMessage, "the socket path is not absolute");
    if (path.find('\0') != std::string_view::npos)
        fail(FramedSocketFailure::invalidMessage, "the socket path holds NUL");
    // The 1 is for the terminating NUL, which the zeroed structure already holds after the copy.
    // With the 108 bytes that Linux gives sun_path, a path may have 107. addressOf is the way for
    // longer ones.
    if (path.size() + 1 > sizeof address.sun_path) {
        fail(FramedSocketFailure::invalidMessage,
             "the socket path is longer than " + std::to_string(sizeof address.sun_path - 1) + " bytes");
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

UniqueFd connectUnixSocket(std::string_view path, const Deadline& deadline) {
    const SocketAddress address = addressOf(path);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) fail(FramedSocketFailure::unavailable, errnoText("socket"));
    // From the start, so the writer of every byte that arrives is recorded.
    noteWriters(fd.get());
    // A local connect waits for room in the backlog for the send timeout.
    if (deadline.point() != Deadline::never().point()) {
        // Rounded up, so a remainder below one millisecond still counts as 1 ms.
        setTimeout(fd.get(), SO_SNDTIMEO, std::chrono::ceil<std::chrono::milliseconds>(deadline.remaining()));
    }
    for (;;) {
        if (::connect(fd.get(), address.address(), address.length()) == 0) break;
        if (errno == EINTR && !deadline.expired()) continue;
        fail(FramedSocketFailure::unavailable, errnoText("connect") + " (" + std::string(path) + ")");
    }
    return fd;
}

void writeFrame(int fd, std::string_view body, const Deadline& deadline, std::size_t maximumBody) {
    checkLength(body.size(), maximumBody, "sent");
    // Length and body go into one buffer, so that a small frame can leave in a single send and the
    // reader need not wait between the two.
    std::string frame = prefixOf(body.size());
    frame.append(body);
    sendAll(fd, frame.data(), frame.size(), deadline);
}

std::string readFrame(int fd, const Deadline& deadline, std::size_t maximumBody) {
    return readFrame(fd, deadline, maximumBody, nullptr);
}

// The same writer variable runs through the length and the body, so it ends as a pid only when
// every receive of the frame named that one process. Unless turnOn is passed, the socket must
// record writers already, as one from connectUnixSocket does.
std::string readFrame(int fd, const Deadline& deadline, std::size_t maximumBody, pid_t* writer,
                      WritersRecorded recorded) {
    if (writer != nullptr) {
        if (recorded == WritersRecorded::turnOn) noteWriters(fd);
        *writer = -1;
    }
    unsigned char prefix[4];
    receiveAll(fd, reinterpret_cast<char*>(prefix), sizeof prefix, deadline, "length", writer);
    std::uint32_t length = lengthOf(prefix);
    // Checked before the body is allocated: four bytes can announce almost 4 GiB, and the peer
    // chooses them.
    checkLength(length, maximumBody, "received");
    std::string body(length, '\0');
    receiveAll(fd, body.data(), body.size(), deadline, "body", writer);
    if (writer != nullptr && *writer < 0) *writer = 0;
    return body;
}

// Returns when the peer closes, when the socket fails or when the deadline passes, without telling
// which. A byte that arrives also ends the wait, and is consumed. Only a signal or a readiness
// that proves empty leads to another round.
void awaitPeerClose(int fd, const Deadline& deadline) {
    while (!deadline.expired()) {
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, deadline.remainingMilliseconds());
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return;
        char byte = 0;
        const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        return;
    }
}

// Here zero is passed on as it is and means no limit, unlike in setTimeout. A timeout of 1,500,000
// microseconds becomes 1 second and 500,000 microseconds.
void setSocketTimeouts(int fd, std::chrono::microseconds timeout) {
    struct timeval value {};
    value.tv_sec = static_cast<time_t>(timeout.count() / 1000000);
    value.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000000);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0)
        fail(FramedSocketFailure::unavailable, errnoText("setsockopt SO_RCVTIMEO"));
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) != 0)
        fail(FramedSocketFailure::unavailable, errnoText("setsockopt SO_SNDTIMEO"));
}

// Device and inode together tell whether the path still names the same file after someone may have
// replaced it. lstat looks at a symbolic link itself, not at its target. A path with a NUL is
// refused because c_str() would be cut short there and name another file.
std::optional<SocketFileIdentity> socketFileIdentity(std::string_view path) {
    std::string text(path);
    struct stat info {};
    if (text.find('\0') != std::string::npos || ::lstat(text.c_str(), &info) != 0) return std::nullopt;
    return SocketFileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

Deadline receiveDeadlineOf(int fd) { return deadlineOf(fd, SO_RCVTIMEO); }
Deadline sendDeadlineOf(int fd) { return deadlineOf(fd, SO_SNDTIMEO); }

// ---- listener ----

using Stream = asio::local::stream_protocol;

// Everything the context's thread and the workers share. What is marked as the context thread's
// own needs no lock, so other threads reach it by posting to the context, as keep and stop do.
struct FramedListener::State {
    FramedListenerOptions options;
    Handler handler;
    Log log;
    // Atomic because the last owner of a slot may let it go on a worker as well as on the
    // context's thread.
    std::atomic<std::size_t> active{0};
    ConnectionsPerPeer perPeer;
    // Device and inode of the socket file this listener bound; stop compares them before it
    // removes anything.
    dev_t device = 0;
    ino_t inode = 0;
    // The socket file's folder, held from the bind to the removal, so that
    // both act on the folder that was opened whatever its path names now.
    std::optional<SocketAddress> address;
    std::mutex stopLock;
    bool stopped = false;
    bool closing = false;  // touched on the context's thread only

    // Declared after what connections touch as they are destroyed, so the
    // context (and the connections its handlers hold) goes first.
    asio::io_context context;
    Stream::acceptor acceptor{context};
    asio::steady_timer retry{context};
    asio::thread_pool workers;
    std::thread thread;

    struct Connection;
    std::set<Connection*> reading;  // touched on the context's thread only

    // perPeer and workers read the member options, not the moved-from argument, which works
    // because options is declared before them. Both limits are raised to at least 1, since a pool
    // of no threads would never answer a request.
    State(FramedListenerOptions o, Handler h, Log l)
        : options(std::move(o)),
          handler(std::move(h)),
          log(std::move(l)),
          perPeer(std::max<std::size_t>(options.maximumPerPeer, 1)),
          workers(std::max<std::size_t>(options.workers, 1)) {}

    // Runs on the context's thread and on workers. An exception that left the log function would
    // escape the thread and end the process, so it is dropped.
    void report(FramedSocketFailure failure, const std::string& cause) {
        if (!log) return;
        try {
            log(FramedSocketError(failure, cause));
        } catch (...) {}
    }

    // One connection's place in the total and in its peer's share. admit has already added 1 to
    // active when it builds this, and the destructor takes it away again, once, when the last of
    // the connection, the worker's task or the return to the context lets go.
    struct Slot {
        State* state;
        ConnectionsPerPeer::Hold hold;
        Slot(State* s, ConnectionsPerPeer::Hold h) : state(s), hold(std::move(h)) {}
        ~Slot() { state->active.fetch_sub(1); }
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
    };

    // Reads a single request. The pending asio handlers own it through shared_ptr, while
    // state->reading holds plain pointers, so finish and dispatch must erase the entry before the
    // last handler goes.
    struct Connection : std::enable_shared_from_this<Connection> {
        State* state;
        Stream::socket socket;
        asio::steady_timer timer;
        std::shared_ptr<Slot> slot;
        PeerCredentials peer;
        unsigned char prefix[4]{};
        std::string body;
        // Counts length and body bytes together: a frame with a 10-byte body is whole at 14.
        std::size_t received = 0;
        pid_t writer = -1;
        // Set once the request is whole or given up. A timer or wait handler that was already
        // queued cannot be cancelled any more, so each looks at this first.
        bool finished = false;
        // Of a kept connection: the requests answered on it so far, and what
        // the handler carries from one to the next.
        std::size_t answered = 0;
        std::shared_ptr<void> carried;

        Connection(State* s, Stream::socket sock, std::shared_ptr<Slot> sl, PeerCredentials p)
            : state(s), socket(std::move(sock)), timer(s->context), slot(std::move(sl)), peer(p) {}

        // A kept connection that waits for its next request without a byte
        // of it: its peer may end it at any time, and its time may run out.
        bool idle() const { return answered > 0 && received == 0; }

        void start() {
            state->reading.insert(this);
            auto self = shared_from_this();
            // One timer covers the whole frame and is not moved on by arriving bytes, so a peer
            // that trickles them gains no time. On a kept connection the idle wait and the next
            // frame share keptFor.
            timer.expires_after(answered == 0 ? state->options.frameTimeout : state->options.keptFor);
            timer.async_wait([self](const asio::error_code& error) {
                if (error || self->finished) return;
                if (!self->idle()) {
                    self->state->report(FramedSocketFailure::unavailable, "request frame from pid " +
                                                                              std::to_string(self->peer.pid) +
                                                                              " did not arrive before its deadline");
                }
                self->finish();
            });
            // Bytes may have arrived before the connection got here, so reading is tried before
            // any wait.
            drain();
        }

        void wait() {
            // The captured pointer keeps the connection alive while the wait is pending.
            auto self = shared_from_this();
            socket.async_wait(Stream::socket::wait_read, [self](const asio::error_code& error) {
                if (self->finished) return;
                if (error) return self->closed(error, "frame");
                self->drain();
            });
        }

        // Reads what has arrived, without blocking, until the frame is whole.
        void drain() {
            for (;;) {
                char* target;
                std::size_t wanted;
                // The length is filled first, then the body. With a 10-byte body and 6 bytes
                // received, 2 of the body are in, so the target is its third byte and 8 are
                // wanted. A receive never reaches across from one part into the other.
                if (received < sizeof prefix) {
                    target = reinterpret_cast<char*>(prefix) + received;
                    wanted = sizeof prefix - received;
                } else {
                    target = body.data() + (received - sizeof prefix);
                    wanted = body.size() - (received - sizeof prefix);
                }
                ssize_t got = receiveNoting(socket.native_handle(), target, wanted, &writer);
                if (got > 0) {
                    received += static_cast<std::size_t>(got);
                    if (received == sizeof prefix) {
                        std::uint32_t length = lengthOf(prefix);
                        // Refused before the body is sized. A length of at least 1 also means that
                        // the next round has something to ask for.
                        if (length == 0 || length > state->options.maximumBody) {
                            state->report(FramedSocketFailure::tooLarge,
                                          "a received frame of " + std::to_string(length) + " bytes is outside 1 to " +
                                              std::to_string(state->options.maximumBody));
                            return finish();
                        }
                        body.resize(length);
                    } else if (received > sizeof prefix && received == sizeof prefix + body.size()) {
                        return dispatch();
                    }
                    continue;
                }
                if (got == 0) {
                    // A peer that closes between two requests has simply ended a kept connection,
                    // which is nothing to report.
                    if (idle()) return finish();
                    state->report(FramedSocketFailure::unavailable, "pid " + std::to_string(peer.pid) +
                                                                        " closed after " + std::to_string(received) +
                                                                        " bytes of its request frame");
                    return finish();
                }
                if (errno == EINTR) continue;
                // Nothing more for now: wait returns to the context and calls drain again when the
                // socket is readable, with received marking the place to go on from.
                if (errno == EAGAIN || errno == EWOULDBLOCK) return wait();
                state->report(FramedSocketFailure::unavailable, errnoText("recvmsg"));
                return finish();
            }
        }

        void closed(const asio::error_code& error, const char* part) {
            // An aborted wait comes from this side closing the socket, not from the peer, so it is
            // not reported.
            if (error != asio::error::operation_aborted) {
                state->report(FramedSocketFailure::unavailable, "reading the request frame's " + std::string(part) +
                                                                    " from pid " + std::to_string(peer.pid) + ": " +
                                                                    error.message());
            }
            finish();
        }

        // Cancelling the timer and closing the socket make their pending handlers run with an
        // error and drop their references. The connection and its hold on the slot go with the
        // last of them.
        void finish() {
            finished = true;
            state->reading.erase(this);
            asio::error_code ignored;
            timer.cancel();
            socket.close(ignored);
        }

        void dispatch() {
            // From here the request belongs to a worker, and a timer handler that is already
            // queued must not report it as late.
            finished = true;
            state->reading.erase(this);
            timer.cancel();
            auto request = std::make_shared<FramedRequest>(
                FramedRequest{-1, peer, std::move(body), writer > 0 ? writer : 0, answered, std::move(carried)});
            // release takes the descriptor out of asio, so destroying this connection does not
            // close it. The worker's task now owns the descriptor and the slot; unless keep takes
            // them over, the connection closes and its place is freed when the task is destroyed.
            auto fd = std::make_shared<UniqueFd>(socket.release());
            request->fd = fd->get();
            State* owner = state;
            auto held = slot;
            asio::post(owner->workers, [owner, request, fd, held] {
                // Only a connection whose reply went out whole is kept. After a failed or missing
                // reply the peer sees it close.
                if (owner->answer(*request) && owner->options.keptFor.count() > 0)
                    owner->keep(std::move(*fd), held, *request);
            });
        }
    };

    // Whether the reply went out.
    bool answer(const FramedRequest& request) {
        // Runs on a worker, so several requests may be in the handler at the same time. Its
        // exceptions become reports here, and no reply means closing without one.
        std::optional<std::string> reply;
        try {
            reply = handler(request);
        } catch (const FramedSocketError& error) {
            report(error.failure(), error.cause());
            return false;
        } catch (const std::exception& error) {
            report(FramedSocketFailure::unavailable, std::string("the handler failed: ") + error.what());
            return false;
        }
        if (!reply) return false;
        try {
            // The time for the reply starts after the handler returns, so a slow handler does not
            // use it up.
            writeFrame(request.fd, *reply, Deadline::after(options.frameTimeout), options.maximumBody);
        } catch (const FramedSocketError& error) {
            report(error.failure(), std::string("writing the reply: ") + error.cause());
            return false;
        }
        return true;
    }

    // An answered connection goes back to the context's thread to wait for
    // its next request, in the slot it held; once the listener stops, it is
    // closed instead.
    void keep(UniqueFd fd, std::shared_ptr<Slot> held, const FramedRequest& answered) {
        // Shared ownership lets the posted task hand the descriptor on when it succeeds and close
        // it when it is merely dropped.
        auto kept = std::make_shared<UniqueFd>(std::move(fd));
        asio::post(context,
                   [this, kept, held, peer = answered.peer, count = answered.answered + 1, carried = answered.carried] {
                       // Read on the context's thread, where stop sets it. Returning here drops
                       // the descriptor and the slot with the task.
                       if (closing) return;
                       Stream::socket socket(context);
                       asio::error_code assigned;
                       socket.assign(Stream(), kept->get(), assigned);
                       if (assigned) return;
                       // Given up only after asio has taken the descriptor, so at each point
                       // exactly one owner would close it.
                       kept->release();
                       // A new object starts with no bytes received and no writer noted, so
                       // nothing of the previous frame counts towards the next. Only the slot, the
                       // peer, the count and the handler's carried state pass over.
                       auto connection = std::make_shared<Connection>(this, std::move(socket), held, peer);
                       connection->answered = count;
                       connection->carried = carried;
                       connection->start();
                   });
    }

    // Accepts natively, so every connection is close-on-exec from the start
    // (asio's own accept is not).
    void accept() {
        acceptor.async_wait(Stream::acceptor::wait_read, [this](const asio::error_code& error) {
            if (error) {
                if (error == asio::error::operation_aborted || !acceptor.is_open()) return;
                return pause("waiting to accept: " + error.message());
            }
            // One readiness event may stand for several connections, so all that are queued are
            // accepted before waiting again.
            for (;;) {
                int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                    // An aborted connection has ended before it was accepted; the next one in the
                    // queue may be fine.
                    if (errno == EINTR || errno == ECONNABORTED) continue;
                    return pause(errnoText("accept"));
                }
                Stream::socket socket(context);
                asio::error_code assigned;
                socket.assign(Stream(), fd, assigned);
                // When asio does not take the descriptor it is still owned here and has to be
                // closed by hand.
                if (assigned) {
                    ::close(fd);
                    continue;
                }
                admit(std::move(socket));
            }
            // Waits again only once the queue is empty. The failure paths leave through pause,
            // which calls accept later, so there is never more than one wait pending.
            accept();
        });
    }

    // Out of descriptors or the like: try again shortly rather than spin.
    void pause(const std::string& cause) {
        report(FramedSocketFailure::unavailable, cause);
        retry.expires_after(std::chrono::milliseconds(100));
        retry.async_wait([this](const asio::error_code& waited) {
            // stop cancels this timer, and the check of the acceptor covers a timer that had
            // already fired by then.
            if (!waited && acceptor.is_open()) accept();
        });
    }

    // Decides on the context's thread whether a new connection is served, before a byte of it is
    // read. The tests run from the peer's identity to the limits, and each refusal is reported and
    // closes the socket.
    void admit(Stream::socket socket) {
        auto peer = peerCredentials(socket.native_handle());
        asio::error_code ignored;
        if (!peer) {
            report(FramedSocketFailure::untrustedPeer, "the kernel reports no peer for a connection");
            socket.close(ignored);
            return;
        }
        // The user is the boundary: nothing of another user's is read.
        if (peer->uid != options.peerUid) {
            report(FramedSocketFailure::untrustedPeer, "pid " + std::to_string(peer->pid) + " runs as uid " +
                                                           std::to_string(peer->uid) + ", not " +
                                                           std::to_string(options.peerUid));
            socket.close(ignored);
            return;
        }
        // Before it takes a place, so that a peer refused at once never
        // waits for one.
        if (options.admitPeer) {
            if (auto refusal = options.admitPeer(socket.native_handle())) {
                report(FramedSocketFailure::untrustedPeer, "pid " + std::to_string(peer->pid) + ": " + *refusal);
                socket.close(ignored);
                return;
            }
        }
        auto hold = perPeer.take(peer->pid);
        if (!hold) {
            report(FramedSocketFailure::unavailable, "connection from pid " + std::to_string(peer->pid) +
                                                         " closed: it holds " + std::to_string(perPeer.limit()) +
                                                         " already");
            socket.close(ignored);
            return;
        }
        // fetch_add gives the count before this connection. With a maximum of 100, the hundredth
        // sees 99 and stays; the next sees 100, takes its 1 back and is closed.
        if (active.fetch_add(1) >= options.maximumConnections) {
            active.fetch_sub(1);
            report(FramedSocketFailure::unavailable, "connection from pid " + std::to_string(peer->pid) + " closed: " +
                                                         std::to_string(options.maximumConnections) + " are open");
            socket.close(ignored);
            return;
        }
        auto slot = std::make_shared<Slot>(this, std::move(hold));
        std::make_shared<Connection>(this, std::move(socket), std::move(slot), *peer)->start();
    }
};

// Claims the socket path and starts serving. When a step throws, the destructor does not run, so
// the later steps remove the socket file themselves before they fail, while the members close what
// they own.
FramedListener::FramedListener(FramedListenerOptions options, Handler handler, Log log)
    : state_(std::make_shared<State>(std::move(options), std::move(handler), std::move(log))) {
    const std::string path = state_->options.path.string();
    state_->address.emplace(addressOf(path));
    const SocketAddress& address = *state_->address;
    const int folder = address.folder();
    const char* file = address.relative().c_str();
    struct stat info {};
    // Without following links, so a symbolic link at the path counts as a file that is not a
    // socket and is refused rather than replaced.
    if (::fstatat(folder, file, &info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISSOCK(info.st_mode))
            fail(FramedSocketFailure::invalidMessage, "a file that is not a socket holds " + path);
        // Only a socket nobody answers on is stale.
        if (someoneAnswers(address)) fail(FramedSocketFailure::unavailable, "a live listener answers on " + path);
        ::unlinkat(folder, file, 0);
    }
    Stream::endpoint endpoint(std::string(address.name()));
    asio::error_code error;
    int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listening < 0) fail(FramedSocketFailure::unavailable, errnoText("socket"));
    // Every accepted connection inherits it, so the writer of every byte is
    // recorded from the first one on.
    int on = 1;
    if (::setsockopt(listening, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        auto cause = errnoText("setsockopt SO_PASSCRED");
        ::close(listening);
        fail(FramedSocketFailure::unavailable, cause);
    }
    // Once assigned, the descriptor belongs to the acceptor, which closes it if a later step
    // throws. Only a failed assign leaves it to be closed here.
    state_->acceptor.assign(Stream(), listening, error);
    if (error) ::close(listening);
    if (!error) state_->acceptor.bind(endpoint, error);
    if (error) fail(FramedSocketFailure::unavailable, "bind " + path + ": " + error.message());
    if (::fstatat(folder, file, &info, AT_SYMLINK_NOFOLLOW) != 0)
        fail(FramedSocketFailure::unavailable, errnoText("lstat"));
    // Taken straight after the bind, while the file at this name is the one just made.
    state_->device = info.st_dev;
    state_->inode = info.st_ino;
    // Who may connect is the file mode; who is served is the peer rule.
    if (::fchmodat(folder, file, state_->options.mode, 0) != 0) {
        // The text is made before unlinkat, which could change errno.
        auto cause = errnoText("chmod");
        ::unlinkat(folder, file, 0);
        fail(FramedSocketFailure::unavailable, cause);
    }
    // Until this call a connect is refused, so nobody gets in during the moment when the file
    // still has the mode that bind gave it.
    state_->acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
        ::unlinkat(folder, file, 0);
        fail(FramedSocketFailure::unavailable, "listen: " + error.message());
    }
    // The first wait is set up before the thread starts, because run returns at once when the
    // context has no work.
    state_->accept();
    state_->thread = std::thread([state = state_.get()] { state->context.run(); });
}

FramedListener::~FramedListener() { stop(); }

const std::filesystem::path& FramedListener::path() const { return state_->options.path; }

// The first caller does the whole shutdown; a later one returns at once, even while the first is
// still waiting. It joins the context's thread and the workers, so it must not be called from the
// handler, the log or admitPeer, which run on them.
void FramedListener::stop() {
    State* state = state_.get();
    {
        std::lock_guard lock(state->stopLock);
        if (state->stopped) return;
        state->stopped = true;
    }
    // Done on the context's thread, since the acceptor, the closing flag and the set of reading
    // connections are used there without a lock.
    asio::post(state->context, [state] {
        // Only this listener's own socket file is removed, and before the
        // socket closes, so its inode cannot have gone to a successor's.
        struct stat info {};
        const int folder = state->address->folder();
        const char* file = state->address->relative().c_str();
        // If another file has taken the name since the bind, its device or inode differs and it is
        // left alone.
        if (::fstatat(folder, file, &info, AT_SYMLINK_NOFOLLOW) == 0 && info.st_dev == state->device &&
            info.st_ino == state->inode) {
            ::unlinkat(folder, file, 0);
        }
        asio::error_code ignored;
        state->closing = true;
        state->acceptor.close(ignored);
        state->retry.cancel();
        // Connections still reading end now; their handlers run and release them.
        auto reading = state->reading;
        // Goes through a copy, because finish erases each connection from the set itself.
        for (auto* connection : reading) connection->finish();
    });
    // With the acceptor closed, the retry timer cancelled and the reading connections finished,
    // the context runs out of work and its thread ends.
    if (state->thread.joinable()) state->thread.join();
    // Waits for requests already handed over, including those still queued, so their handlers run
    // to the end and their replies are tried.
    state->workers.join();
    // A worker that answered as the listener stopped may have handed its
    // connection back after the context's thread had ended: it waits in the
    // queue, and runs now only to be closed, so that no peer waits on a
    // connection nobody serves.
    state->context.restart();
    // This runs on the caller's thread, which is in order because the context's own thread has
    // ended. The tasks that keep left find closing set and return, which closes their descriptors.
    // A context whose run has ended does nothing more until it is restarted.
    state->context.run();
}

}  // namespace platform
