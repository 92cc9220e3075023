/*
 * Starts a program with posix_spawn in a session of its own and reports only whether it started.
 * Each setup step runs only while ready still holds, so one failure skips the spawn but still
 * reaches the two destroy calls.
 */
#include "platform/DetachedLaunch.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace platform {

bool launchDetached(const std::filesystem::path& executable, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{executable.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> raw;
    // These pointers reach into argv's strings, so argv must not change before the spawn.
    for (auto& argument : argv) raw.push_back(argument.data());
    raw.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return false;
    }
    bool ready = true;
    for (int fd = 0; fd <= 2; ++fd)
        ready =
            ready && posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0) == 0;
    // File actions run in the order added, so this comes after the three opens.
    ready = ready && posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal and a blocked mask both survive exec; the new program gets SIGPIPE's
    // default action and an empty mask instead.
    sigaddset(&defaults, SIGPIPE);
    sigset_t none;
    sigemptyset(&none);
    ready =
        ready && posix_spawnattr_setsigdefault(&attributes, &defaults) == 0 &&
        posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0;
    pid_t pid = 0;
    bool started = ready && posix_spawn(&pid, raw[0], &actions, &attributes, raw.data(), environ) == 0;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return started;
}

std::filesystem::path currentExecutable() {
    std::error_code error;
    auto path = std::filesystem::canonical("/proc/self/exe", error);
    return error ? std::filesystem::path() : path;
}

}  // namespace platform
