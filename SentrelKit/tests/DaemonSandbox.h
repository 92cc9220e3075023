#pragma once
// The real Sentrel daemon under a sandbox root, for the helper's own daemon
// tests and the host library's end-to-end tests: the sandbox laid out as the
// install plan leaves it (Sentrel and the engine stand-in in `current`, the
// owner 501 and its markers), the configuration store with the console user
// 501 and one network, and daemons started and ended by their pid.
//
// Needs root (the daemon runs as root); the caller skips without it, trusts
// the build's development team itself (VELKO_TEAM_KEYS reaches the daemon
// through the environment) and names the executables it was built with.
// Every folder from the temporary folder down is opened to others (0755) so
// the owner's processes reach the socket. Not thread-safe: one test's thread.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Brisko/Brand.h"
#include "SentrelKit/tests/Eventually.h"
#include "SentrelKit/tests/SystemTestSupport.h"
#include "platform/ProcessRunner.h"

extern char** environ;

namespace SentrelKit::testing {

inline const std::vector<std::string> asOwner = {"/usr/bin/setpriv", "--reuid=501", "--regid=501", "--clear-groups"};
inline const std::vector<std::string> asOther = {"/usr/bin/setpriv", "--reuid=502", "--regid=502", "--clear-groups"};

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a program with this process's environment; a signal is 128 + its number.
inline Outcome runProgram(std::vector<std::string> command, std::chrono::seconds limit = std::chrono::seconds(60)) {
    platform::ProcessRequest request;
    request.executable = command.front();
    request.arguments.assign(command.begin() + 1, command.end());
    for (char** entry = environ; *entry != nullptr; ++entry) request.environment.push_back(*entry);
    request.deadline = platform::Deadline::after(limit);
    auto result = platform::runProcess(request);
    return {result.signal != 0 ? 128 + result.signal : result.exitCode, result.standardOutput, result.standardError};
}

// The processes whose executable, as /proc names it, is one `matches` takes.
inline std::vector<pid_t> processesRunning(const std::function<bool(const std::filesystem::path&)>& matches) {
    namespace fs = std::filesystem;
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::error_code ignored;
        auto exe = fs::read_symlink(entry.path() / "exe", ignored);
        if (!ignored && matches(exe)) found.push_back(std::stoi(entry.path().filename()));
    }
    return found;
}
// Ends (SIGKILL) every process that runs an executable from below `folder`.
inline void endProcessesRunningFrom(const std::filesystem::path& folder) {
    for (pid_t pid : processesRunning([&](const auto& exe) { return exe.string().starts_with(folder.string()); }))
        ::kill(pid, SIGKILL);
}

class DaemonSandbox {
public:
    static constexpr std::uint32_t owner = 501;

    struct Daemon {
        pid_t pid = -1;
        std::filesystem::path err;
    };

    // `sentrel` and `engine` are the built executables; Sentrel is linked,
    // not copied (the daemon checks the engine beside it, not itself, and
    // the sanitizer build's executable is large).
    void layOut(const std::filesystem::path& sentrel, const std::filesystem::path& engine) {
        namespace fs = std::filesystem;
        for (fs::path p = sandbox.root; p != sandbox.folder.path().parent_path(); p = p.parent_path()) {
            ::chmod(p.c_str(), 0755);
        }
        sandbox.startStore(
            {"--set", std::string(platform::consoleUserKey) + R"(={"Name":"anna","UID":501,"GID":20})", "--set",
             R"(State:/Network/Global/IPv4={"PrimaryService":"S1","PrimaryInterface":"en0","Router":"192.168.1.1"})",
             "--set", R"(State:/Network/Service/S1/IPv4={"Addresses":["192.168.1.10"]})"});
        ::chmod(platform::dynamicStoreSocketPath().c_str(), 0666);
        install = Brisko::Brand::helperInstall();
        fs::create_directories(install);
        fs::create_symlink(sentrel, install / "Sentrel");
        fs::create_symlink(sentrel.string() + ".sig", install / "Sentrel.sig");
        fs::copy_file(engine, install / "vpn-plovek");
        spill(install / "owner", std::to_string(owner) + "\n", 0644);
        spill(install.parent_path() / "owner", marker(), 0644);
        spill(Brisko::Brand::stateDirectory() / "owner", marker(), 0644);
        ::chmod(Brisko::Brand::stateDirectory().c_str(), 0755);
        socket = Brisko::Brand::helperSocket();
    }
    static std::string marker() { return std::string(Brisko::Brand::bundleId) + ":" + std::to_string(owner) + "\n"; }

    // The helper's launchd job as the install writes it (the keys the
    // launchctl stand-in's job runner reads), running the installed Sentrel;
    // its folder is opened to others (0755) as the system's is.
    static void writeDaemonJob() {
        const auto job = Brisko::Brand::daemonPath();
        std::filesystem::create_directories(job.parent_path());
        ::chmod(job.parent_path().c_str(), 0755);
        spill(job,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
              "<key>Label</key><string>" +
                  std::string(Brisko::Brand::bundleId) +
                  "</string>\n"
                  "<key>ProgramArguments</key><array><string>" +
                  (Brisko::Brand::helperInstall() / "Sentrel").string() +
                  "</string></array>\n"
                  "<key>RunAtLoad</key><true/><key>KeepAlive</key><true/>\n"
                  "<key>ThrottleInterval</key><integer>5</integer><key>Umask</key><integer>63</integer>\n"
                  "<key>WorkingDirectory</key><string>/</string>\n"
                  "</dict></plist>\n",
              0644);
    }

    // Ends every daemon still running and the engines they left behind.
    void endAll() {
        for (auto& daemon : daemons) stopDaemon(daemon, SIGKILL);
        for (pid_t engine : enginesRunning()) ::kill(engine, SIGKILL);
    }

    std::vector<pid_t> enginesRunning() const {
        return processesRunning([this](const auto& exe) { return exe == install / "vpn-plovek"; });
    }

    Daemon startDaemon(std::vector<std::string> arguments = {}) {
        Daemon daemon;
        daemon.err = sandbox.folder / ("daemon-" + std::to_string(daemons.size()) + ".err");
        std::vector<std::string> args = {(install / "Sentrel").string()};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, daemon.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        if (::posix_spawn(&daemon.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) daemon.pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        daemons.push_back(daemon);
        return daemon;
    }
    // The exit status, once the daemon ended by itself (-1: still running after the limit).
    int waitDaemon(Daemon& daemon, std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(daemon.pid, &status, WNOHANG) == daemon.pid) {
                forget(daemon);
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    void stopDaemon(Daemon& daemon, int signal) {
        if (daemon.pid <= 0) return;
        ::kill(daemon.pid, signal);
        int status = 0;
        ::waitpid(daemon.pid, &status, 0);
        forget(daemon);
    }
    void forget(Daemon& daemon) {
        for (auto& known : daemons)
            if (known.pid == daemon.pid) known.pid = -1;
        daemon.pid = -1;
    }
    // The daemon's socket, once it is there and taken by the owner (within 20 s).
    bool awaitSocket() const {
        return eventually([this] {
            struct stat info {};
            return ::lstat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == owner;
        });
    }

    SystemSandbox sandbox;
    std::filesystem::path install;
    std::filesystem::path socket;
    std::vector<Daemon> daemons;
};

}  // namespace SentrelKit::testing
