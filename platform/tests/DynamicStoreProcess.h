#pragma once
// Runs the dynamic-store stand-in for a test: a real process serving its
// socket in the test's folder, started before the test talks to it and
// stopped (SIGTERM, then reaped) when the value goes.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace platform::testing {

inline std::filesystem::path standinExecutable(const std::string& folder, const std::string& name) {
    // Test executables sit one folder below the build folder's top.
    std::filesystem::path build;
    if (const char* named = std::getenv("VELKO_BUILD_DIR"); named != nullptr && *named != '\0')
        build = named;
    else
        build = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
    return build / "standins" / folder / name;
}

class DynamicStoreProcess {
public:
    // `prefix` runs the store through another program first (setpriv ...).
    explicit DynamicStoreProcess(const std::filesystem::path& socket, std::vector<std::string> extra = {},
                                 std::vector<std::string> prefix = {})
        : socket_(socket) {
        std::vector<std::string> args = prefix;
        args.push_back(standinExecutable("dynamic-store", "dynamic-store").string());
        args.insert(args.end(), {"serve", "--socket", socket.string()});
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (spawned != 0) {
            ::close(out[0]);
            throw std::runtime_error("cannot start the dynamic store");
        }
        // The store prints "ready" once it listens; anything else is a failed start.
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        if (line != "ready") {
            stop();
            throw std::runtime_error("the dynamic store did not start");
        }
    }
    ~DynamicStoreProcess() { stop(); }
    DynamicStoreProcess(const DynamicStoreProcess&) = delete;
    DynamicStoreProcess& operator=(const DynamicStoreProcess&) = delete;

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
        pid_ = -1;
    }
    const std::filesystem::path& socket() const { return socket_; }
    pid_t pid() const { return pid_; }

private:
    std::filesystem::path socket_;
    pid_t pid_ = -1;
};

}  // namespace platform::testing
