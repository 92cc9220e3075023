#pragma once
// What the helper's system-step tests share: a sandbox root for the system
// paths, a tool root of the project's stand-in tools with its own
// standin.env, the dynamic-store stand-in on the sandbox's store socket, and
// a private network namespace for tests that change interfaces.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Brisko/tests/HelperScriptTestSupport.h"
#include "platform/DynamicStore.h"
#include "platform/ProcessRunner.h"
#include "platform/tests/DynamicStoreProcess.h"
#include "platform/tests/NamespaceForTest.h"
#include "platform/tests/TempFolder.h"

namespace SentrelKit::testing {

using Brisko::testing::ScopedEnvironment;
using platform::testing::TempFolder;

inline std::string slurp(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void spill(const std::filesystem::path& file, const std::string& text, mode_t mode = 0644) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    ::chmod(file.c_str(), mode);
}

inline std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A sandbox root (VELKO_SYSTEM_ROOT) with the helper's state folder, and a
// tool root (VELKO_TOOL_ROOT) of links to every stand-in tool and to their
// library (so a tool finds it without a fork), whose standin.env names this
// test's log, state folder and failure words.
class SystemSandbox {
public:
    explicit SystemSandbox(const std::string& fail = "")
        : root(folder / "root"),
          tools(folder / "tools"),
          systemRoot("VELKO_SYSTEM_ROOT", root.string()),
          toolRoot("VELKO_TOOL_ROOT", tools.string()) {
        std::filesystem::create_directories(root / "Library" / "Application Support" / "VelkoVPN");
        std::filesystem::create_directories(root / "var" / "run");
        auto source = Brisko::testing::sourceRoot() / "standins" / "tools";
        for (const auto* kind : {"bin", "sbin", "usr/bin", "lib"}) {
            std::filesystem::create_directories(tools / kind);
            for (const auto& item : std::filesystem::directory_iterator(source / kind))
                std::filesystem::create_symlink(item.path(), tools / kind / item.path().filename());
        }
        std::filesystem::create_directories(folder / "state");
        setFailures(fail);
    }
    ~SystemSandbox() { stopJobs(); }
    SystemSandbox(const SystemSandbox&) = delete;
    SystemSandbox& operator=(const SystemSandbox&) = delete;

    void setFailures(const std::string& words) {
        failures = words;
        writeSettings();
    }
    // More NAME=value lines for standin.env (the launchctl stand-in's job
    // runner, the variables its jobs get), kept across setFailures.
    void addSettings(const std::vector<std::string>& lines) {
        for (const auto& line : lines) settings += line + "\n";
        writeSettings();
    }
    void writeSettings() const {
        spill(tools / "standin.env", "VELKO_TOOL_LOG=" + logFile().string() +
                                         "\nVELKO_TOOL_STATE=" + (folder / "state").string() +
                                         "\nVELKO_STANDIN_FAIL=" + failures + "\n" + settings);
    }
    // launchd's jobs (the launchctl stand-in's files) and their runs.
    std::filesystem::path jobs() const { return folder / "state" / "launchd" / "system"; }
    bool jobRunning(const std::string& label) const { return std::filesystem::exists(jobs() / (label + ".runner")); }
    // Boots out every job still loaded or running, so none outlives the test.
    void stopJobs() const {
        std::error_code ignored;
        if (!std::filesystem::exists(jobs(), ignored)) return;
        std::vector<std::string> labels;
        for (const auto& item : std::filesystem::directory_iterator(jobs(), ignored))
            if (item.path().extension() == ".runner") labels.push_back(item.path().stem().string());
        for (const auto& label : labels) {
            spill(jobs() / label, "");
            platform::ProcessRequest request;
            request.executable = (tools / "bin" / "launchctl").string();
            request.arguments = {"bootout", "system/" + label};
            request.environment = {"PATH=/usr/bin:/bin"};
            (void)platform::runProcess(request);
        }
    }

    std::filesystem::path logFile() const { return folder / "tools.log"; }
    std::vector<std::string> log() const { return linesOf(slurp(logFile())); }
    void clearLog() const { std::filesystem::remove(logFile()); }
    std::filesystem::path pf() const { return folder / "state" / "pf"; }
    std::filesystem::path stateFolder() const { return root / "Library" / "Application Support" / "VelkoVPN"; }

    // Starts the dynamic store on the sandbox's store socket.
    platform::testing::DynamicStoreProcess& startStore(std::vector<std::string> extra = {}) {
        store = std::make_unique<platform::testing::DynamicStoreProcess>(platform::dynamicStoreSocketPath(),
                                                                         std::move(extra));
        return *store;
    }

    // Lets another user walk down to `path` through the sandbox's own
    // folders. It stops at the sandbox's folder: the machine's temporary
    // folder above it keeps its sticky, world-writable mode, which every
    // other test (and user) on the machine relies on.
    void openToOthers(std::filesystem::path path) const {
        const auto top = folder.path().parent_path();
        for (; path != top && path.has_relative_path(); path = path.parent_path()) ::chmod(path.c_str(), 0755);
    }

    TempFolder folder;
    std::string failures;
    std::string settings;
    std::filesystem::path root;
    std::filesystem::path tools;
    ScopedEnvironment systemRoot;
    ScopedEnvironment toolRoot;
    std::unique_ptr<platform::testing::DynamicStoreProcess> store;
};

// Runs a command for the test's set-up; fails the test when it does not succeed.
inline void run(std::vector<std::string> command) {
    platform::ProcessRequest request;
    request.executable = command.front();
    request.arguments.assign(command.begin() + 1, command.end());
    request.environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    auto result = platform::runProcess(request);
    ASSERT_TRUE(result.succeeded()) << command.front() << " " << command[1] << ": " << result.standardError;
}

inline void ip(const std::string& arguments) {
    std::vector<std::string> command{"/usr/sbin/ip"};
    std::istringstream in(arguments);
    for (std::string word; in >> word;) command.push_back(word);
    run(command);
}

// Moves the calling thread and every process and thread it starts into a new
// network namespace with only the loopback link up, until the test ends.
// False, with the reason, when that is not possible.
inline bool enterNetworkNamespace(std::string& why) {
    if (::geteuid() != 0) {
        why = "needs root for a network namespace";
        return false;
    }
    if (platform::testing::unshareForTest(CLONE_NEWNET) != 0) {
        why = "cannot make a network namespace";
        return false;
    }
    ip("link set lo up");
    return true;
}

#define SENTREL_ENTER_NETWORK_NAMESPACE()                                            \
    do {                                                                             \
        std::string why;                                                             \
        if (!::SentrelKit::testing::enterNetworkNamespace(why)) GTEST_SKIP() << why; \
    } while (false)

// en0 and en1 as the two ends of a veth pair, en0 holding 192.168.1.10/24.
inline void addEthernet() {
    ip("link add en0 type veth peer name en1");
    ip("addr add 192.168.1.10/24 dev en0");
    ip("link set en0 up");
    ip("link set en1 up");
}

}  // namespace SentrelKit::testing
