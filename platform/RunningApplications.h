#pragma once
// The user's running applications as /proc shows them, for the host's app
// restart: which processes run an executable, the identity of a file, a
// normal quit request and a detached open.
//
// - An application handle is a process id with the kernel's start time of
//   that process, so a reused id never passes for the recorded process.
// - A file identity is the (st_dev, st_ino) pair of the file itself (links
//   followed). It changes when the file is replaced by another file.
// - An executable that was replaced or deleted after the process started
//   keeps its old identity: the identity is read through /proc/PID/exe.
//
// Thread safety: every function may be called from any thread; they keep no
// state. Failure: a process that vanishes while it is read is left out; a
// file that cannot be read has no identity. Nothing throws.
// Limits: only processes of the given user are listed, and only while /proc
// lets that user read their executable link.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace platform {

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

std::optional<FileIdentity> fileIdentity(const std::filesystem::path& path);

struct RunningApplication {
    pid_t pid = -1;
    std::uint64_t startTime = 0;        // clock ticks after boot, from /proc/PID/stat
    std::filesystem::path executable;   // /proc/PID/exe as the kernel names it
    FileIdentity executableIdentity{};  // of the file the process runs
    friend bool operator==(const RunningApplication&, const RunningApplication&) = default;
};

// Every live process of the user, in process-id order; zombies are left out.
std::vector<RunningApplication> runningApplications(uid_t user);

// True when the process is gone, a zombie, or its id now names another
// process.
bool hasTerminated(const RunningApplication& application);

// Sends one SIGTERM to exactly that process (through a process descriptor,
// so never to a process that reused the id); false when it cannot be
// delivered.
bool requestQuit(const RunningApplication& application);

// Sends SIGKILL to exactly that process, as requestQuit does SIGTERM; true
// when it was sent or the process is gone already.
bool forceQuit(const RunningApplication& application);

// True while any process has this id (signal 0 reaches it, or reaches it
// but is not permitted).
bool processExists(pid_t pid);

// Starts the executable with no arguments, in "/", its output dropped,
// detached from this process (nobody has to reap it); false when it could
// not be started.
bool openDetached(const std::filesystem::path& executable);

}  // namespace platform
