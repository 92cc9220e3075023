#pragma once
// The running processes as this user can see them: each process id with the
// path of its executable, read from /proc/PID/exe. Without root, another
// user's executable cannot be read, so such processes are left out; so is a
// process that ends while the table is read.
//
// Thread-safe (reads /proc only); never throws. At most `limit` processes
// are looked at, in the order /proc lists them, and a path is at most 4,096
// bytes.
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace platform {

std::vector<std::pair<pid_t, std::string>> processExecutables(std::size_t limit = 8192);

}  // namespace platform
