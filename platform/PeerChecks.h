#pragma once
// What the files of the peer checks (platform/PeerIdentity.h) share: the
// /proc files of one process read through its open folder, the socket's
// credentials and pidfd, and the checks each file keeps (mapped code and
// pages, environment and tracer, remembered signatures), so that each check
// lives in a file of its own behind the one public header. Not for use
// outside those files: the contract of every check is PeerIdentity.h's.
//
// Every function is thread-safe and fails closed: an empty optional or a
// refusal, never an exception.
#include <sys/socket.h>
#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/CodeSignature.h"
#include "platform/PeerIdentity.h"
#include "platform/UniqueFd.h"

namespace platform::peerchecks {

inline constexpr std::size_t maximumProcFile = 4 * 1024 * 1024;
inline constexpr std::size_t maximumStatusFile = 64 * 1024;

// A proc file read whole, `name` relative to the folder `folder` (AT_FDCWD:
// an absolute path).
std::optional<std::string> readProcFileAt(int folder, const char* name, std::size_t limit);
std::optional<std::string> readProcFile(const std::string& path, std::size_t limit);

// The /proc folder of process `pid`, open: what is read through it names
// that process only, whoever gets its pid later (a process gone reads as
// nothing), and each file costs no lookup of the folder again.
UniqueFd processFolder(pid_t pid);

std::vector<std::string_view> splitLines(std::string_view text);

// A zombie keeps its start time here: whether the process still runs is
// judged where it matters.
std::optional<std::uint64_t> startTimeOf(pid_t pid);

// The credentials the kernel recorded for the socket's peer at connect.
std::optional<ucred> socketPeer(int socketFd);

// Whether this kernel gives a pidfd of a live peer at all: where it does, a
// peer without one is gone.
bool kernelGivesPeerPidfd();

// The inode of a pidfd in the kernel's pid file system: there, a number of
// its own for each process, never given to another while the system runs
// (64-bit systems). Nothing elsewhere (an older kernel's anonymous inode).
std::optional<std::uint64_t> processInode(const UniqueFd& pidfd);

// executableIdentity of the process whose /proc folder is `folder` (open).
std::optional<ExecutableIdentity> executableIdentityAt(int folder);

// The path a process runs, as the kernel names it (where it was started
// from, for a file replaced since).
std::optional<std::filesystem::path> runningExecutable(int folder);

// The value of a "Name:\tvalue" line of /proc/<pid>/status.
std::optional<std::string_view> statusField(std::string_view status, std::string_view name);

// Environment and tracer (PeerEnvironment.cpp): peerInjected when the
// process whose /proc folder is `folder` is traced or names a preload or
// audit library in its environment, or when either cannot be read.
std::optional<SignatureFailure> tracedOrPreloaded(int folder);

// Whether a process of `uid` marked itself non-dumpable (root's always count).
bool markedNotDumpable(int folder, uid_t uid);

// injectedCode on the process whose /proc folder is `folder` (open): its
// environment and tracer, then its mapped code and pages (PeerMappedCode.cpp).
std::optional<SignatureFailure> injectedCodeIn(int folder, const std::filesystem::path& executable, bool writesCode);

// What a running process may change, looked at on every connection, its
// signature remembered or not (PeerIdentity.cpp).
std::optional<SignatureFailure> runningPeerRefusal(const ConnectedPeer& peer, int folder, int socketFd,
                                                   const std::filesystem::path& executable,
                                                   const CodeRequirement& requirement, const CodeSignature& signature,
                                                   SoleHolderCheck holders);

}  // namespace platform::peerchecks
