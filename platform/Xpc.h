#pragma once
// Calls to a service that ships beside the system, in place of XPC: each
// call is one exchange over a connection to a Unix socket named after the
// service. A client's first call makes the connection and both ends prove
// each other on it; the client keeps it for the calls that follow (one at a
// time, a call made meanwhile takes a connection of its own), for up to 10 s
// after its last use, and the service keeps an answered connection open for
// up to 30 s for the next. Request and reply are each one frame (a 4-byte
// big-endian length and a JSON body of 1 to 65,536 bytes):
//
//   request  {"selector": "prepare:source:endpoint:port:reply:", "arguments": [7, "AAE=", "AAI=", 443]}
//   reply    {"reply": [true]}
//
// An interface lists its selectors with their argument and reply types, and
// both ends hold every value to those types. Both ends are checked through
// the code-signature layer: the service's executable must satisfy the
// caller's requirement for it, and the caller's executable the service's.
// A refused call is closed without a reply, and its connection with it.
//
// What the checks promise (the listener's side; the client holds the
// service to the same). Against another user: a listener reads nothing of
// a caller of a user its rule does not name. Against an unsigned process of
// that user: no call of its is answered, whether it connects and execs a
// signed caller, shares the connection, writes the call from a child, is
// handed the connection's descriptor, or names a signed caller as the writer
// from a user and pid namespace of its own (callers outside the listener's
// namespaces are closed at accept), or writes into a signed caller that is
// still dumpable (refused as such); it holds at most 8 of the 64 connections,
// each for the frame timeout only, since only an answered connection is
// kept. Against a signed caller that the user controls: one started under a
// preload library (also one hidden in a private copy of a system library's
// pages), a tracer or foreign or anonymous code is refused on every new
// connection, whether its signature is remembered or not; code put into it
// before it marks itself non-dumpable is not seen (platform/PeerIdentity.h
// says what remains).
//
// How a connection is proved, and what holds it to the proof afterwards.
// The first call of a connection gets the full check of PeerIdentity.h, the
// sole holder of the caller's end included (its table, its descendants',
// and the kernel's count of the end's references), after the request is
// read and before it is answered. Every later call on it is answered only
// when the kernel names the proved process as the writer of every byte of it
// (SCM_CREDENTIALS, the socket's from its start) and that process, held by
// its pidfd, still runs after the call was read, so that no other process
// had its pid when it wrote: a child that inherited the connection, a process
// that was handed its descriptor, and one that got the pid after the proved
// one ended are each another writer, and the first call any of them writes
// is refused and the connection closed, for the proved caller too. It must
// also still run the program image that was proved: an exec, of any
// program, the same signed one included, even one that kept the connection
// open across it (close-on-exec cleared), gives the process new memory, and
// the map of the proved memory, opened before the proof, then reads as
// nothing; the image's start (its auxiliary vector: where the kernel placed
// its program, stack and vdso) and its executable's identity must be
// unchanged too. A call from another image is refused and the connection
// closed. The client holds each reply on a kept connection to the same,
// against the proved service (a root service that a user's process calls
// is held to its pid alone: its image is closed to the user, and what was
// proved of it is only that root answers). What a kept connection no longer
// looks at, call by call: who else holds the end (a copy made after the
// proof, which only the proved process's own code can make, since it is
// non-dumpable, may read replies until it writes), what the proved process
// changes in itself afterwards (a tracer, mapped code, its environment, its
// dumpability: the process itself or root alone can bring them about once
// it is non-dumpable), and one exec: of the same file, by a process whose
// code first made another process to share its memory (so the proved
// memory stays in use) and turned address randomization off (so the new
// image starts where the old one did). A new connection is checked in full
// again.
//
// What a call costs: a call on a kept connection, one frame each way and
// the writer's pid compared, plus a signal 0 through the pidfd and the
// image compared (one byte of the held map, the auxiliary vector and the
// executable's status, read under the process's /proc folder); the first
// call of a connection, both ends' full check once (PeerIdentity.h): the
// signature's verification is remembered as PeerIdentity.h says,
// everything else is read afresh from the peer's own /proc entries, its
// table and its descendants'. A new client process has nothing remembered
// of the service: unless it is a user's process calling a root service, its
// first call pays the service's hash and signature check. No part of either grows with the
// number of processes on the machine.
//
// One exception: a client that is not root, calling a service that must run
// as root (the rule's uid 0), cannot check that service's signature, since
// Linux does not let a user open a root process's executable. It checks
// instead what only root can bring about, as the helper's clients check the
// helper: the kernel reports the peer as uid 0, and the socket, at exactly
// the path asked for, is root's, in a folder that root owns and that neither
// group nor others may write, below folders that only root controls. What
// answers there is root's; which of root's programs it is stays unproven.
#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/CodeSignature.h"
#include "platform/Deadline.h"
#include "platform/UniqueFd.h"

namespace platform {

class XpcProgramImage;

// The types that travel: fixed-width unsigned integers as JSON numbers,
// byte buffers as standard base64 text, UUIDs as upper-case hyphenated text,
// an array of 16-bit unsigned integers as a JSON array of numbers, strings,
// an optional string (null when absent) and Booleans.
enum class XpcType { uint8, uint16, uint32, data, uint16Array, uuid, string, optionalString, boolean };

struct XpcMethod {
    std::string_view selector;
    std::vector<XpcType> arguments;
    std::vector<XpcType> reply;
};

struct XpcInterface {
    std::string_view name;
    std::vector<XpcMethod> methods;

    const XpcMethod* find(std::string_view selector) const;
};

// True when `values` is a JSON array that holds exactly the given types.
bool conforms(const nlohmann::json& values, const std::vector<XpcType>& types);

enum class XpcFailure {
    invalidMessage,  // a selector, argument or reply outside the interface, an unusable service name
    unavailable,     // no service, a failed or timed-out send or receive, closed without a reply
    untrustedPeer,   // the other end's user or code signature is not the one required
    tooLarge,        // a frame body of 0 bytes or more than 65,536 bytes
};

class XpcError : public std::runtime_error {
public:
    explicit XpcError(XpcFailure failure, const std::string& detail = {});
    XpcFailure failure() const noexcept { return failure_; }

private:
    XpcFailure failure_;
};

// The socket of a service: "/var/run/xpc/<service>", through systemPath().
// The name must be a signing identifier that does not start with a dot.
std::filesystem::path xpcSocketPath(std::string_view service);

// Who may be at the other end: a requirement text in one of the forms the
// signature layer reads (refused otherwise), and optionally a user id.
struct XpcPeerRule {
    std::string requirement;
    std::optional<uid_t> uid;
    // The identifiers of the requirement whose programs write code at run
    // time (CodeRequirement::writesCode).
    std::vector<std::string> writesCode = {};
};

class XpcClient {
public:
    // Throws XpcError(invalidMessage) for a requirement text the signature
    // layer does not know.
    XpcClient(const XpcInterface& interface, std::filesystem::path socketPath, XpcPeerRule service,
              std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Sends one call and returns the reply values, checked against the
    // interface. Blocks for at most the timeout for the whole call: connect,
    // the service check, the request and the reply.
    nlohmann::json call(std::string_view selector, const nlohmann::json& arguments) const;

private:
    // The connection proved at its first call and kept for the next: the
    // service's pid and handle, and when it was last used.
    struct Kept {
        std::mutex lock;
        UniqueFd fd;
        pid_t owner = 0;  // the process that proved it
        pid_t pid = 0;
        UniqueFd process;
        // The program image the service ran at the proof; none for a root
        // service that a user's process cannot look into.
        std::shared_ptr<XpcProgramImage> image;
        std::chrono::steady_clock::time_point used;
    };

    nlohmann::json replyOf(const std::string& answer, const XpcMethod& method) const;
    // The reply to `body` on the kept connection (its lock held), or nothing
    // when it cannot carry the call and a fresh one should.
    std::optional<std::string> callOnKept(const std::string& body, const Deadline& deadline) const;

    const XpcInterface& interface_;
    std::filesystem::path socketPath_;
    CodeRequirement requirement_;
    std::optional<uid_t> uid_;
    std::chrono::milliseconds timeout_;
    std::shared_ptr<Kept> kept_;
};

// Serves an interface over a FramedListener: the request frame is read under
// one deadline (the timeout) without holding a thread, then the caller is
// checked and the call answered on a worker thread, since the signature check
// may hash the caller's executable. Only callers of the rule's user are read
// at all: the rule's uid, or this process's own user when it names none. The
// handler gets a checked selector and arguments and returns the reply values;
// a reply outside the interface, or an exception, closes the call without a
// reply. A live service on the path is not displaced (unavailable).
class XpcListener {
public:
    using Handler = std::function<nlohmann::json(const XpcMethod& method, const nlohmann::json& arguments)>;

    XpcListener(const XpcInterface& interface, std::filesystem::path socketPath, XpcPeerRule caller, Handler handler,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));
    ~XpcListener();
    XpcListener(const XpcListener&) = delete;
    XpcListener& operator=(const XpcListener&) = delete;

    // Stops accepting and waits for calls in progress.
    void stop();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace platform
