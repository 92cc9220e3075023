#pragma once
// A test that moves the test process into a namespace of its own (a network
// to build interfaces in, mounts of its own) would leave it there for every
// later test that the same process runs, as it does when its executable is
// started directly. unshareForTest moves the calling thread and takes it
// back once the test has ended, to the namespaces and the working folder it
// had before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <utility>
#include <vector>

namespace platform::testing {

namespace detail {

class NamespaceReturn : public ::testing::EmptyTestEventListener {
public:
    static NamespaceReturn& installed() {
        static NamespaceReturn* listener = [] {
            auto* made = new NamespaceReturn;
            ::testing::UnitTest::GetInstance()->listeners().Append(made);  // which owns it
            return made;
        }();
        return *listener;
    }

    // The namespace of `kind` the calling thread is in now, unless the test
    // already left one of that kind.
    void remember(int kind) {
        thread_ = static_cast<pid_t>(::syscall(SYS_gettid));
        for (const auto& [saved, fd] : saved_)
            if (saved == kind) return;
        const char* file = kind == CLONE_NEWNET ? "/proc/thread-self/ns/net" : "/proc/thread-self/ns/mnt";
        int fd = ::open(file, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) saved_.emplace_back(kind, fd);
        // Entering a mount namespace puts the thread at its root.
        if (kind == CLONE_NEWNS && folder_ < 0) folder_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }

    void OnTestEnd(const ::testing::TestInfo&) override {
        // Only the thread that moved can be moved back; the test runs its
        // cases on the thread that moved.
        const bool same = thread_ == static_cast<pid_t>(::syscall(SYS_gettid));
        for (const auto& [kind, fd] : saved_) {
            if (same && ::setns(fd, kind) != 0) std::fprintf(stderr, "cannot return to the test process's namespace\n");
            ::close(fd);
        }
        saved_.clear();
        if (folder_ >= 0) {
            if (same) (void)::fchdir(folder_);
            ::close(folder_);
            folder_ = -1;
        }
    }

private:
    pid_t thread_ = 0;
    std::vector<std::pair<int, int>> saved_;
    int folder_ = -1;
};

}  // namespace detail

// unshare for CLONE_NEWNET and CLONE_NEWNS, undone at the end of the test.
inline int unshareForTest(int kinds) {
    auto& back = detail::NamespaceReturn::installed();
    for (int kind : {CLONE_NEWNET, CLONE_NEWNS})
        if ((kinds & kind) != 0) back.remember(kind);
    return ::unshare(kinds);
}

}  // namespace platform::testing
