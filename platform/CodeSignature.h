#pragma once
// Code signatures of this platform: a signed file or bundle carries a
// detached signature that names its signing identifier and team and seals
// its SHA-256 with the team's Ed25519 key. A requirement holds only when that
// signature verifies with the key configured for the team the requirement
// names and the identifier is one the requirement allows.
//
// Every check fails closed: a missing key, an unreadable file, a peer that
// cannot be identified or that changed while it was checked, and any text
// this layer does not know are all refusals.
#include <sys/types.h>
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/CodeRequirement.h"
#include "platform/DevelopmentSettings.h"
#include "platform/Sha256.h"
#include "platform/UniqueFd.h"

namespace platform {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// The public keys of the signing teams this process trusts. Text form: one
// "TEAMID <64 hexadecimal digits>" per line; blank lines and lines starting
// with "#" are ignored.
class TeamKeys {
public:
    static std::optional<TeamKeys> parse(std::string_view text);
    // Refuses a file that others than its owner (root or this user) could
    // have written, so a key cannot be slipped in behind the process's back.
    static std::optional<TeamKeys> load(const std::filesystem::path& file);

    void add(const std::string& team, const Ed25519PublicKey& key);
    const Ed25519PublicKey* find(std::string_view team) const;
    bool empty() const { return keys_.empty(); }
    std::string encode() const;

private:
    std::map<std::string, Ed25519PublicKey, std::less<>> keys_;
};

// The process-wide trust setting. Unless a caller sets it, it is read once:
// in a release build from the fixed root-owned file teamKeysFile
// (platform/DevelopmentSettings.h), never from the environment; in a
// development build from the file VELKO_TEAM_KEYS names. With no such file
// nothing is trusted and every check fails.
std::shared_ptr<const TeamKeys> trustedTeamKeys();
void setTrustedTeamKeys(TeamKeys keys);

enum class CodeKind { file, bundle };

// The signed statement of one piece of code. The signature covers every
// line of the encoded form before the "signature" line.
struct CodeSignature {
    CodeKind kind = CodeKind::file;
    std::string identifier;
    std::string team;
    // The file's size in bytes (for a bundle: its sealed list's), so a file
    // of another size is refused before a byte of it is read.
    std::uint64_t size = 0;
    Sha256Digest digest{};
    Ed25519Signature signature{};

    std::string signedMessage() const;
    std::string encode() const;
    static std::optional<CodeSignature> parse(std::string_view text);
};

enum class SignatureFailure {
    notSigned,           // no signature file beside the code
    malformedSignature,  // the signature file is not in the known form
    unknownTeam,         // no key is configured for the signing team
    badSignature,        // the Ed25519 signature does not verify
    modified,            // the code's bytes no longer match the sealed digest
    requirementNotMet,   // validly signed, but not by an identifier and team the requirement allows
    invalidRequirement,  // the requirement text is not one this layer knows
    unreadable,          // the code could not be opened or read
    nestedCodeInvalid,   // a nested bundle or signed file inside a bundle fails its own check
    peerUnknown,         // the socket's peer process could not be identified
    peerChanged,         // the peer process exited or was replaced while it was checked
    tooLarge,            // the code is larger than any signed code of the product; refused unread
    peerShared,          // another process holds the peer's end of the socket
    peerInjected,        // the peer runs with a preload or audit library, or maps foreign code
};

// The largest file this layer hashes: larger than any signed executable the
// product ships (the install script's limit). A larger one is refused at once.
// Development builds allow more, since their sanitizer test executables,
// which act as signed peers, pass 2 x 10^8 bytes. Either way a file of any
// size other than the one its signature names is refused unread.
inline constexpr std::uint64_t maximumSignedCodeSize = releaseBuild ? 200'000'000 : 2'000'000'000;

std::string_view toString(SignatureFailure failure);

class [[nodiscard]] SignatureVerdict {
public:
    static SignatureVerdict accept(CodeSignature signature) { return SignatureVerdict(std::move(signature)); }
    static SignatureVerdict refuse(SignatureFailure failure) { return SignatureVerdict(failure); }

    bool satisfied() const { return signature_.has_value(); }
    // Only meaningful when not satisfied.
    SignatureFailure failure() const { return failure_; }
    // The verified signature; only present when satisfied.
    const std::optional<CodeSignature>& signature() const { return signature_; }

private:
    explicit SignatureVerdict(CodeSignature signature) : signature_(std::move(signature)) {}
    explicit SignatureVerdict(SignatureFailure failure) : failure_(failure) {}
    std::optional<CodeSignature> signature_;
    SignatureFailure failure_ = SignatureFailure::notSigned;
};

// Where the detached signature of a file ("<file>.sig") or of a bundle
// folder ("<folder>/_CodeSignature/signature") lives.
std::filesystem::path signatureFileFor(const std::filesystem::path& code, CodeKind kind);

// Checks code on disk: a regular file, or a bundle folder whose signature
// seals the list of everything inside it (nested bundles by their own
// signature). With `nested`, every nested bundle and every signed file in the
// bundle is checked as well. A null requirement checks validity only.
SignatureVerdict verifyCode(const std::filesystem::path& code, const CodeRequirement* requirement, const TeamKeys& keys,
                            bool nested);

// Checks the executable of the running process, hashed from /proc/self/exe.
SignatureVerdict verifyOwnExecutable(const TeamKeys& keys);

// Checks an executable that is already open: the bytes checked are those of
// the descriptor, and the signature is taken from beside the path only after
// the path is shown to name that same file. A file whose size is not the one
// the signature names is modified, unread; one above maximumSignedCodeSize is
// tooLarge, unread. Digests are remembered per file (device, inode, size,
// modification and change times), so an unchanged file is hashed once.
SignatureVerdict verifyOpenExecutable(int fd, const std::filesystem::path& path, const CodeRequirement* requirement,
                                      const TeamKeys& keys);

// Opens the executable the kernel reports for a process (0: this process)
// and returns the path it was started from; nothing for a deleted one.
std::optional<std::filesystem::path> openProcessExecutable(pid_t pid, UniqueFd& fd);

// The executable a process runs, as the kernel holds it (/proc/<pid>/exe; 0:
// this process): the descriptor is the file the process started from, also
// once that file was replaced (renamed over, as an update installs a new
// version) or deleted; `replaced` says so, and `path` is where it was started
// from.
struct RunningExecutable {
    UniqueFd fd;
    std::filesystem::path path;
    bool replaced = false;
};
std::optional<RunningExecutable> openRunningExecutable(pid_t pid);

// Checks a running executable against the requirement, as
// verifyOpenExecutable does, with the verification remembered per file for
// every process that runs it (a new process of a known program costs no hash
// and no Ed25519 check). The memory is keyed by the executable's identity
// (device, inode, size, modification and change times) and its signature
// file's, read again at each use, so a file rewritten in place (its change
// time moves, whatever its size and modification time say) or a signature
// file replaced is verified afresh; it holds only for files that only root
// can replace or rewrite (root's, writable by nobody else), and only under
// the team key that verified it. The requirement is applied at every use.
//
// A replaced executable (its update renamed a new file over it) has no
// signature of its own any more: the process keeps running the file it
// started from, which is accepted only on a verification remembered for that
// very file from while its path still named it (the same device, inode, size
// and modification time: its change time moved when its name went, and only
// root may write it). Else, and for a file another
// user could have written, it is refused (notSigned): a checker that started
// after the update refuses the old program until it restarts. At most 64
// files are remembered; the memory is emptied when full. Thread-safe.
//
// In a process of root the memory is shared with root's other processes, so
// that a new one (a new client checking a root service) verifies nothing another
// verified: each verification is also written to a folder that only root may
// open (verifiedExecutablesFolder in a release build, VELKO_VERIFIED_EXECUTABLES
// in a development build, else none), and one found there is taken under the
// same rules as this process's own, but only from a folder and a file that
// are root's and closed to everyone else. Writing it is best effort.
SignatureVerdict verifyRunningExecutable(const RunningExecutable& executable, const CodeRequirement& requirement,
                                         const TeamKeys& keys);

// How many times verifyRunningExecutable verified a file afresh (read its
// signature, hashed or looked up its digest, checked the Ed25519
// signature), for the tests and benchmarks; and a way for a benchmark to
// forget every remembered verification and digest (the shared ones too).
std::uint64_t executableVerificationsAfresh();
void forgetVerifiedExecutables();

// Signing, for the build's codesign tool and for tests. The private key is an
// Ed25519 key in PEM form. Throws std::runtime_error on any failure.
struct SigningKey {
    std::string privateKeyPem;
    Ed25519PublicKey publicKey{};
};
SigningKey generateSigningKey();
SigningKey signingKeyFromPem(std::string_view pem);
// Writes the detached signature of a file or a bundle folder.
void signCode(const std::filesystem::path& code, const std::string& identifier, const std::string& team,
              const SigningKey& key);

}  // namespace platform
