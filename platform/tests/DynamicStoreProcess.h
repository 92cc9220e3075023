#pragma once
// Runs the dynamic-store stand-in for a test: a real process serving its
// socket in the test's folder, started before the test talks to it and
// stopped (SIGTERM, then reaped) when the value goes.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/tests/ReadyProcess.h"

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
        : socket_(socket), process_(arguments(socket, std::move(extra), std::move(prefix)), "the dynamic store") {}

    void stop() { process_.stop(); }
    const std::filesystem::path& socket() const { return socket_; }
    pid_t pid() const { return process_.pid(); }

private:
    static std::vector<std::string> arguments(const std::filesystem::path& socket, std::vector<std::string> extra,
                                              std::vector<std::string> prefix) {
        std::vector<std::string> args = std::move(prefix);
        args.push_back(standinExecutable("dynamic-store", "dynamic-store").string());
        args.insert(args.end(), {"serve", "--socket", socket.string()});
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    std::filesystem::path socket_;
    ReadyProcess process_;
};

}  // namespace platform::testing
