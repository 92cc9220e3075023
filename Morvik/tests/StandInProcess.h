#pragma once
// A stand-in of the XPC layer's services as a real process (the setup
// service, the guard extension), signed by the build, serving its socket
// under the test's sandbox root to this test executable (signed as the app).
// The test writes the answers and reads the record of every call; the
// stand-in reads the answers afresh for each call. DevelopmentTrust makes
// this process and its children trust the build's development team.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/AtomicFile.h"
#include "platform/CodeSignature.h"

extern char** environ;

namespace Morvik::testing {

class DevelopmentTrust {
public:
    DevelopmentTrust() {
        ::setenv("VELKO_TEAM_KEYS", VELKO_DEVELOPMENT_TEAM_KEYS, 1);
        if (auto keys = platform::TeamKeys::load(VELKO_DEVELOPMENT_TEAM_KEYS)) platform::setTrustedTeamKeys(*keys);
    }
    ~DevelopmentTrust() {
        platform::setTrustedTeamKeys(platform::TeamKeys());
        ::unsetenv("VELKO_TEAM_KEYS");
    }
};

class StandInProcess {
public:
    StandInProcess(const std::string& executable, const std::filesystem::path& folder, std::vector<std::string> extra)
        : record_(folder / (std::filesystem::path(executable).filename().string() + "-record.jsonl")),
          answers_(folder / (std::filesystem::path(executable).filename().string() + "-answers.json")) {
        std::filesystem::remove(record_);
        answer(nlohmann::json::object());
        std::vector<std::string> args{executable, "--record", record_.string(), "--answers", answers_.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        std::string line;
        char c;
        while (spawned == 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        if (spawned != 0 || line != "ready") {
            if (spawned != 0) pid_ = -1;
            stop();
            throw std::runtime_error("the stand-in " + executable + " did not start");
        }
    }
    ~StandInProcess() { stop(); }
    StandInProcess(const StandInProcess&) = delete;
    StandInProcess& operator=(const StandInProcess&) = delete;

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
        pid_ = -1;
    }
    void answer(const nlohmann::json& answers) { platform::writeFileAtomically(answers_, answers.dump(), 0644); }
    std::vector<nlohmann::json> calls() const {
        std::vector<nlohmann::json> found;
        std::ifstream in(record_);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) found.push_back(nlohmann::json::parse(line));
        return found;
    }
    // One member of every call.
    std::vector<std::string> field(const char* name) const {
        std::vector<std::string> found;
        for (const auto& call : calls()) found.push_back(call[name]);
        return found;
    }

private:
    std::filesystem::path record_;
    std::filesystem::path answers_;
    pid_t pid_ = -1;
};

// The setup service, taking calls from this test's user.
class SetupServiceProcess : public StandInProcess {
public:
    explicit SetupServiceProcess(const std::filesystem::path& folder, std::vector<std::string> extra = {})
        : StandInProcess(VELKO_SETUP_SERVICE, folder, std::move(extra)) {}
    std::vector<std::string> operations() const { return field("operation"); }
};

// The guard extension's tunnel session at a starting status.
class GuardExtensionProcess : public StandInProcess {
public:
    GuardExtensionProcess(const std::filesystem::path& folder, int status, std::vector<std::string> extra = {})
        : StandInProcess(VELKO_GUARD_EXTENSION, folder, with(status, std::move(extra))) {}
    std::vector<std::string> selectors() const { return field("selector"); }

private:
    static std::vector<std::string> with(int status, std::vector<std::string> extra) {
        extra.insert(extra.begin(), {"--status", std::to_string(status)});
        return extra;
    }
};

}  // namespace Morvik::testing
