#pragma once
// The agent control socket of the app: a per-user Unix-domain socket
// "control.sock" in the folder socket_folder() names ("velko-agent" in the
// user's runtime folder, else "/tmp/velko-agent-<euid>"), one request frame
// and one reply frame per connection.
//
// Binding trusts only what it can prove: the folder is made 0700 and must be
// a real folder (never a link) of this user with nothing for group or
// others; an existing socket path must be this user's socket. Neither is
// ever repaired. An existing socket is probed with a non-blocking connect:
// only a refused connect makes it stale (and replaced); a listener that
// answers, or whose backlog is full, is another live endpoint
// ("agent_already_running"), left alone. The bound socket's inode is
// recorded; a socket file is removed only while it is still that inode, so a
// newer instance's socket is never taken away.
//
// Serving: at most 16 connections at once (the 17th is accepted and waits
// for a slot, later ones in the listen queue), at most 4 of them from one
// peer process (one more is closed at once, before any byte, without a
// pause); a peer of another user is closed before any byte is read or
// written and counts as a transient accept error (from the third in a row a
// line on the log and a pause of 50 ms doubling to 800 ms). Both checks come
// before the connection waits for a slot. The peer's namespaces are not
// judged: this socket trusts any process of the user, whatever namespace it
// runs in, and names no process. Each connection
// reads its whole request within 3 s (one deadline for the whole frame, so a
// drip writer gains nothing), refuses a length of 0 or above 131,072 unread,
// answers "invalid_request" for anything undecodable, hands the request to
// the controller and writes the reply within 3 s; a reply that cannot be
// written in time or would be too long closes the connection.
//
// What it promises: against another user, that nothing of theirs is read
// or written. Against any process of the user, signed or not, nothing: the
// socket serves the user, and its 0700 folder is the boundary; such a
// process holds at most 4 of the 16 slots, so one cannot keep the others
// out (many can). It checks no code signature, which a process of the user
// could not do on a non-dumpable velko anyway.
//
// Errors are std::error_code: "untrusted_local_endpoint" (equivalent to
// permission denied) and "agent_already_running" (address in use) of this
// file's category, or the system error of the failing call.
//
// Thread safety: bind, cleanup and remove_socket_if_owned may run on any
// thread; ACTIVE_SOCKET is behind a process-wide lock. serve and the
// connection tasks run on strands of the listener's executor.
#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include <asio.hpp>

#include "desktop/agent/Controller.h"

namespace kestrow_agent::transport {

enum class EndpointError { untrusted_local_endpoint = 1, agent_already_running };
const std::error_category& endpoint_category();
std::error_code make_error_code(EndpointError error);

// Whether an accept error is one the loop survives (permission denied,
// connection reset or aborted, not connected, broken pipe, would block,
// interrupted), the untrusted peer included.
bool is_transient(const std::error_code& error);

}  // namespace kestrow_agent::transport

template <>
struct std::is_error_code_enum<kestrow_agent::transport::EndpointError> : std::true_type {};

namespace kestrow_agent::transport::platform {

// The one answer the app's endpoint and every client use, whatever their
// environment holds: "velko-agent" in the effective user's runtime folder
// (platform::userRuntimeFolder, derived from the user id), else
// "/tmp/velko-agent-" and the effective user id; in development builds
// VELKO_AGENT_FOLDER overrides both.
std::filesystem::path socket_folder();
// Whether `folder` is that name in /tmp, which another user can make first.
// Such a folder is no answer for good, since it may be removed: the endpoint
// keeps trying.
bool shared_folder(const std::filesystem::path& folder);
inline constexpr std::string_view socket_name = "control.sock";

struct SocketRecord {
    std::filesystem::path path;
    std::uint64_t inode = 0;
    friend bool operator==(const SocketRecord&, const SocketRecord&) = default;
};

// The bound listening socket with its path and inode. Dropping it removes
// the socket file if it is still that inode and clears ACTIVE_SOCKET if it
// records this pair. Move-only.
class Listener {
public:
    Listener(asio::local::stream_protocol::acceptor acceptor, SocketRecord record);
    ~Listener();
    Listener(Listener&& other) noexcept;
    Listener& operator=(Listener&&) = delete;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    asio::local::stream_protocol::acceptor& acceptor() { return acceptor_; }
    const SocketRecord& record() const { return record_; }

private:
    asio::local::stream_protocol::acceptor acceptor_;
    SocketRecord record_;
    bool owns_ = true;
};

struct BindOptions {
    // The endpoint's folder; tests give one inside their temporary folder.
    std::filesystem::path folder = socket_folder();
    // Whether the folder is one another user could make first; unset: as
    // shared_folder judges `folder`.
    std::optional<bool> shared;
};

struct BindResult {
    std::optional<Listener> listener;
    std::error_code error;
};

BindResult bind(asio::any_io_executor executor, const BindOptions& options = {});

// The record of the socket this process bound last, if any.
std::optional<SocketRecord> active_socket();

// Removes `path` only when it is a socket whose inode is `inode`; ignores
// every error.
void remove_socket_if_owned(const std::filesystem::path& path, std::uint64_t inode);

// Takes the record out of ACTIVE_SOCKET and removes its socket if still
// owned. Safe to call more than once and when nothing was bound.
void cleanup();

}  // namespace kestrow_agent::transport::platform

namespace kestrow_agent::transport {

struct ServeOptions {
    std::chrono::milliseconds read_limit{3000};
    std::chrono::milliseconds write_limit{3000};
    std::size_t slots = 16;
    // Of those, the most that one peer process holds at once.
    std::size_t slots_per_peer = 4;
    // One line without its line feed; standard error when unset.
    std::function<void(std::string_view line)> log;
};

// The accept loop: runs until an accept error that is not transient and
// returns it. Each trusted connection runs as its own task.
asio::awaitable<std::error_code> serve(platform::Listener& listener, std::shared_ptr<controller::Controller> controller,
                                       ServeOptions options = {});

}  // namespace kestrow_agent::transport
