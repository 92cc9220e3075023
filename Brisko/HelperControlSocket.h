#pragma once
// The helper's control socket: a Unix-domain stream socket that carries one
// command and one reply per connection, each as one frame (a 4-byte
// big-endian length and a JSON body of 1 to 65,536 bytes).
//
// Both halves live here: the client's complete exchange, and the building
// blocks of the helper's listener (address, socket options, the peer user
// and code-signature checks, the peer process id, framed read and write).
// Every failure raises HelperControlException unless a function says
// otherwise.
#include <sys/socket.h>
#include <sys/un.h>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Brisko/Brand.h"
#include "Brisko/HelperConnections.h"

namespace platform {
class ConnectedPeer;
}

namespace Brisko {

struct HelperCommand;
struct HelperReply;

namespace HelperControlSocket {

// The socket path as the real system spells it; callers map it through
// Brand::helperSocket() (the sandbox root in a development build).
inline constexpr std::string_view path = Brand::literal::helperSocket;
inline constexpr std::size_t maximumMessage = 65536;
// The address length passed to connect and bind: the family and length
// bytes and the 104-byte path field. The longest usable path is 103 bytes.
inline constexpr socklen_t addressLength = 106;
inline constexpr std::size_t pathField = 104;

// Sends a validated command and returns the helper's reply, first waiting
// its turn for one of the process's places (HelperConnections.h; placeWait
// at most) and giving it back once the helper has closed the connection (a
// second at most after the reply). The server must run as
// expectedServerUID. Connect, disconnect and policy carry the current
// DiagnosticContext operation id as their trace id when the helper supports
// traces. Raises the command's validation error, a HelperControlException,
// or the reply decoder's DecodingError.
HelperReply exchange(const HelperCommand& command, std::string_view path, std::uint32_t expectedServerUID);

// The address of a socket path: an absolute path without NUL whose bytes and
// terminating zero fit the 104-byte path field (invalidMessage otherwise).
sockaddr_un socketAddress(std::string_view path);

// Whether a path may name the helper's socket: absolute and without NUL
// (invalidMessage otherwise). Its length is no limit: the socket is bound
// and reached through its folder when the path field cannot hold it
// (platform::SocketAddress).
void checkSocketPath(std::string_view path);

// Send and receive timeouts in whole seconds. Writes never raise SIGPIPE:
// every send passes MSG_NOSIGNAL, which stands in for SO_NOSIGPIPE here.
void configure(int fd, std::int64_t seconds);

// The peer must run as expectedUID (untrustedPeer otherwise).
void authenticate(int fd, std::uint32_t expectedUID);

// The peer's running executable must be signed by `team` under one of the
// allowed identifiers, run with no preload or foreign code, and be the only
// process that holds its end of the connection (platform/PeerIdentity.h says
// what this does and does not promise). Only the signature's verification
// is remembered, for 60 s per peer process and executable (an exec, or a
// changed file, checks afresh); what the process may change is looked at on
// every connection.
void authenticatePeerSignature(int fd, const std::vector<std::string>& allowedIdentifiers, std::string_view team);

// The same checks, except the sole holder: the caller reads the command
// with readFromPeer and then calls authenticateSoleHolder, so the look at
// who holds the peer's end (its own table and its descendants') runs once
// per connection, after the command.
void authenticatePeerSignatureBeforeRead(int fd, const std::vector<std::string>& allowedIdentifiers,
                                         std::string_view team);
// The same on the listener's one look at the connection's peer: nothing of
// the peer is read again but its executable.
void authenticatePeerSignatureBeforeRead(int fd, const platform::ConnectedPeer& peer,
                                         const std::vector<std::string>& allowedIdentifiers, std::string_view team);

// Sets up what the signature checks use (the trusted team keys, the
// requirement for these identifiers and team, and the platform's peer
// checks) so that a listener's first peer does not wait for it. Never fails:
// what cannot be set up now fails the first check as it would have.
void prepareSignatureChecks(const std::vector<std::string>& allowedIdentifiers, std::string_view team);

// The listener calls this after the command is read and before it answers:
// no process other than the peer may hold the peer's end (untrustedPeer).
void authenticateSoleHolder(int fd);

// The 32-byte token that names the peer process for its whole life.
std::array<std::uint8_t, 32> peerAuditToken(int fd);

// The peer's process id; 1 or less is untrustedPeer.
std::int32_t peerPID(int fd);

// One frame: tooLarge for an empty body or one over 65,536 bytes (nothing is
// sent); unavailable when sending fails or times out.
void write(int fd, std::string_view body);

// One frame body: tooLarge for a length of 0 or over 65,536 (the body is not
// read); unavailable when receiving fails, times out or the peer closes early.
std::string read(int fd);

// read, and every byte of the frame must have been written by the peer
// process itself, as the kernel recorded each send (untrustedPeer when
// another process, or one the kernel did not name, wrote any of it). The
// socket must have passed credentials from its accept on (a listening socket
// with SO_PASSCRED), or the peer must send them.
std::string readFromPeer(int fd);

}  // namespace HelperControlSocket
}  // namespace Brisko
