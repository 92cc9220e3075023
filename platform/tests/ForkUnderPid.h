#pragma once
// A child process under a pid of the test's choosing, so that a test can
// give a pid that a peer left to a hostile process of the same user, as pid
// reuse would. Root only (clone3's set_tid needs CAP_CHECKPOINT_RESTORE or
// CAP_SYS_ADMIN); the pid must be free.
#include <linux/sched.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>

namespace platform::testing {

// Like fork, but the child gets `pid`: 0 in the child, the pid in the
// parent, -1 when the kernel refuses (the pid is taken, or no privilege).
// The child may only do what a child of fork may in a threaded process.
inline pid_t forkUnderPid(pid_t pid) {
    pid_t wanted[1] = {pid};
    clone_args arguments{};
    arguments.exit_signal = SIGCHLD;
    arguments.set_tid = reinterpret_cast<std::uintptr_t>(wanted);
    arguments.set_tid_size = 1;
    return static_cast<pid_t>(::syscall(SYS_clone3, &arguments, sizeof arguments));
}

}  // namespace platform::testing
