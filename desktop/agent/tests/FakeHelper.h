#pragma once
// The fake helper stand-in as the probes' tests run it: a child process on a
// socket path in a private folder, as root or as another user, recording
// what it receives.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/AtomicFile.h"
#include "platform/tests/TempFolder.h"

extern char** environ;

namespace kestrow_agent::testing {

class FakeHelper {
public:
    struct Options {
        std::vector<std::string> arguments;  // --reply, --announce, --silent
        bool asOtherUser = false;            // runs as uid 501 through setpriv
    };

    explicit FakeHelper(Options options) {
        folder_ = folderRoot_.path() / "run";
        std::filesystem::create_directory(folder_);
        ::chmod(folderRoot_.path().c_str(), 0755);
        ::chmod(folder_.c_str(), 0755);
        if (options.asOtherUser && ::chown(folder_.c_str(), 501, 501) != 0) return;
        socket_ = folder_ / "control.sock";
        record_ = folder_ / "received.bin";
        ready_ = folder_ / "ready";
        std::vector<std::string> argv;
        if (options.asOtherUser) argv = {"/usr/bin/setpriv", "--reuid=501", "--regid=501", "--clear-groups"};
        argv.insert(argv.end(), {VELKO_FAKE_HELPER, "--socket", socket_.string(), "--record", record_.string(),
                                 "--ready", ready_.string()});
        argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
        std::vector<char*> raw;
        for (auto& argument : argv) raw.push_back(argument.data());
        raw.push_back(nullptr);
        if (posix_spawn(&pid_, raw[0], nullptr, nullptr, raw.data(), environ) != 0) pid_ = -1;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (pid_ > 0 && !std::filesystem::exists(ready_) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~FakeHelper() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    FakeHelper(const FakeHelper&) = delete;
    FakeHelper& operator=(const FakeHelper&) = delete;

    bool running() const { return pid_ > 0 && std::filesystem::exists(ready_); }
    const std::filesystem::path& socket() const { return socket_; }
    // Every byte received so far, frames of all connections in order.
    std::string received() const {
        std::error_code error;
        if (!std::filesystem::exists(record_, error)) return {};
        return platform::readFile(record_);
    }

private:
    platform::testing::TempFolder folderRoot_;
    std::filesystem::path folder_, socket_, record_, ready_;
    pid_t pid_ = -1;
};

inline bool runningAsRoot() { return ::geteuid() == 0; }

}  // namespace kestrow_agent::testing
