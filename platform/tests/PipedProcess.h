#pragma once
// A process a test or benchmark drives over its standard input and output,
// each on a pipe: bytes or lines in, lines or binary numbers back. Killed
// (SIGKILL, then reaped) when the value goes, unless wait() reaped it.
//
// Thread safety: one owner. Failure: a process that could not be started
// reads as ended (send fails, line() is empty, wait() is -1).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/UniqueFd.h"

extern char** environ;

namespace platform::testing {

class PipedProcess {
public:
    explicit PipedProcess(std::vector<std::string> arguments) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return;
        }
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = platform::UniqueFd(in[1]);
        output_ = platform::UniqueFd(out[0]);
    }
    ~PipedProcess() {
        input_.reset();
        output_.reset();
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    PipedProcess(const PipedProcess&) = delete;
    PipedProcess& operator=(const PipedProcess&) = delete;

    bool send(unsigned char byte) { return ::write(input_.get(), &byte, 1) == 1; }
    // Everything up to the first new line (or the end).
    std::string line() {
        std::string text;
        char c = 0;
        while (::read(output_.get(), &c, 1) == 1 && c != '\n') text += c;
        return text;
    }
    // A number written in the machine's own form; none when it ended or
    // wrote a negative one.
    std::optional<std::int64_t> receiveNumber() {
        std::int64_t value = -1;
        if (::read(output_.get(), &value, sizeof value) != sizeof value || value < 0) return std::nullopt;
        return value;
    }
    // The exit status, once it ended by itself.
    int wait() {
        int status = 0;
        if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    platform::UniqueFd input_, output_;
};

}  // namespace platform::testing
