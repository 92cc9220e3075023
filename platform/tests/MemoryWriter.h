#pragma once
// The attack on a signed program left dumpable: a process of its user
// writes into its memory through /proc/<pid>/mem, with no tracer. The victim
// announces "PID ADDRESS" in a file; writeIntoAnnouncedMemory reads it and,
// from a child that has become `user`, writes `bytes` there. 0 once written;
// 1 when the write was refused, 2 when the child could not become the user,
// 3 when nothing usable was announced.
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace platform::testing {

inline int writeIntoAnnouncedMemory(uid_t user, const std::filesystem::path& announced, const std::string& bytes) {
    pid_t pid = 0;
    std::uintptr_t address = 0;
    std::ifstream(announced) >> pid >> std::hex >> address;
    if (pid <= 0 || address == 0) return 3;
    const pid_t writer = ::fork();
    if (writer == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0)
            ::_exit(2);
        const int memory = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDWR | O_CLOEXEC);
        const auto size = static_cast<ssize_t>(bytes.size() + 1);
        ::_exit(memory >= 0 && ::pwrite(memory, bytes.c_str(), bytes.size() + 1, static_cast<off_t>(address)) == size
                    ? 0
                    : 1);
    }
    int status = 0;
    if (writer < 0 || ::waitpid(writer, &status, 0) != writer || !WIFEXITED(status)) return 1;
    return WEXITSTATUS(status);
}

}  // namespace platform::testing
