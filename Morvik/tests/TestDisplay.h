#pragma once
// One X display (Xvfb) for a whole test process, for the host's own GTK
// dialogs: GTK opens its display once, so every test of the process shares
// it. The display ends with the process. No desktop services are reached:
// local files, settings in memory, no portal or accessibility bus.
//
// Not thread-safe: call from the test's thread.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

extern char** environ;

namespace Morvik::testing {

// False when no display could be started.
inline bool startDisplay() {
    static const bool started = [] {
        int fds[2];
        if (::pipe(fds) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const char* argv[] = {"/usr/bin/Xvfb", "-displayfd", "3",   "-screen", "0",
                              "1280x800x24",   "-nolisten",  "tcp", nullptr};
        pid_t pid = -1;
        const int status = ::posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (status != 0) return false;
        static pid_t server = pid;
        std::atexit([] {
            ::kill(server, SIGTERM);
            ::waitpid(server, nullptr, 0);
        });
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
        ::close(fds[0]);
        if (number.empty()) return false;
        ::setenv("DISPLAY", (":" + number).c_str(), 1);
        ::setenv("GDK_BACKEND", "x11", 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ::setenv("GTK_USE_PORTAL", "0", 1);
        // The chooser reaches no desktop services: local files, settings in memory.
        ::setenv("GIO_USE_VFS", "local", 1);
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        return gtk_init_check(nullptr, nullptr) != FALSE;
    }();
    return started;
}

}  // namespace Morvik::testing
