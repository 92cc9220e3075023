/*
 * Starts the executable in the constructor and tells it the state folder on the command line;
 * readiness is then found by polling for a file in that folder. The object owns its one child, so
 * it cannot be copied, and stopping it again does nothing.
 */
#pragma once
// The account and VPN service stand-ins (velko-services) as a real process
// with a state folder of its own; killed and reaped at the end.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/AtomicFile.h"

extern char** environ;

namespace morvik_testing {

class ServicesProcess {
public:
    explicit ServicesProcess(std::filesystem::path state) : state_(std::move(state)) {
        std::vector<std::string> arguments = {VELKO_SERVICES_EXECUTABLE, "--state-dir", state_.string()};
        std::vector<char*> argv;
        // These pointers lead into the strings of arguments, which must stay unchanged until the
        // spawn returns.
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~ServicesProcess() { kill(); }
    ServicesProcess(const ServicesProcess&) = delete;
    ServicesProcess& operator=(const ServicesProcess&) = delete;

    void kill() {
        // The system's kill reads 0 as the own process group and -1 as every process it may
        // signal, so neither may get past here.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        // A reaped pid can be given to another process, so it is forgotten at once.
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }

    // ready.json once it is there (within 30 s).
    std::optional<nlohmann::json> awaitReady() const {
        const auto file = state_ / "ready.json";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!std::filesystem::exists(file)) return std::nullopt;
        return nlohmann::json::parse(platform::readFile(file));
    }

private:
    std::filesystem::path state_;
    pid_t pid_ = -1;
};

}  // namespace morvik_testing
