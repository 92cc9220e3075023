#pragma once
// The running processes as this user can see them: each process id with the
// path of its executable, read from /proc/PID/exe. Without root, another
// user's executable cannot be read, so such processes are left out; so is a
// process that ends while the table is read.
//
// Thread-safe (reads /proc only, and signals only what endProcessesRunning
// names); never throws. At most `limit` processes are looked at, in the
// order /proc lists them, and a path is at most 4,096 bytes.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace platform {

std::vector<std::pair<pid_t, std::string>> processExecutables(std::size_t limit = 8192);

// Every process by the name it runs under, other users' and root's too: the
// executable's path where this user may read it, else the program named by
// the first word of /proc/PID/cmdline, else /proc/PID/comm (the kernel's 15
// bytes of the name). cmdline and comm are readable by anyone (unless /proc
// is mounted with hidepid), so a root daemon is found by a user; but they are
// what the process says of itself, so a name found there identifies nothing
// and must only ever be shown, never trusted. At most 4,096 bytes of each
// file are read.
std::vector<std::pair<pid_t, std::string>> processNames(std::size_t limit = 8192);

// Ends every process whose executable is `executable` (as /proc/PID/exe
// names it) and whose real and effective user are both `user`: SIGTERM, and
// SIGKILL for one still there after `grace`. Each is signalled through a
// process descriptor taken before its executable and users are read again,
// so a pid reused meanwhile by another program is never signalled. Waits up
// to `grace` again for a killed one to go. Returns how many ended. A caller
// proves the processes its own by the path and user: a file only that user
// may have placed, and run as that user.
std::size_t endProcessesRunning(const std::filesystem::path& executable, uid_t user, std::chrono::milliseconds grace);

}  // namespace platform
