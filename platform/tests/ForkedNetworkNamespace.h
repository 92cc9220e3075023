#pragma once
// Runs a test's body in a forked child with a network namespace of its own,
// so that what the body loads (nft tables, sockets, routes) reaches neither
// the machine's network nor the test process. The body's return value is
// the child's exit status; a child that cannot make the namespace exits
// with noNetworkNamespace, and one whose body throws with 125.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

namespace platform::testing {

inline constexpr int noNetworkNamespace = 77;

// The child's exit status, or none where it could not start or did not exit.
template <class Body>
std::optional<int> inForkedNetworkNamespace(Body body) {
    const pid_t child = ::fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(noNetworkNamespace);
        int status = 125;
        try {
            status = body();
        } catch (...) {}
        ::_exit(status);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
}

}  // namespace platform::testing
