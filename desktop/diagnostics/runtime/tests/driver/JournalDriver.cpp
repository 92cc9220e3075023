// A small app stand-in for the journal's process-level tests: it runs the
// process-wide journal as the app does, under the HOME it is given.
//   hang              record, flush, print "ready", then wait to be killed
//   clean             record a clean exit and flush
//   twice             start twice, record, flush
//   fulldisk FILLER   fill the disk with FILLER, record into the full disk,
//                     free it, then record a failure and a last line
#include <fcntl.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "desktop/diagnostics/runtime/Runtime.h"

namespace runtime = pindle::runtime;
using namespace std::chrono_literals;

namespace {

void fill(const char* path) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    char block[1024];
    std::memset(block, 'x', sizeof block);
    while (::write(fd, block, sizeof block) > 0) {}
    // The last bytes a whole block did not fit into.
    while (::write(fd, block, 1) > 0) {}
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    // A loaded test machine may take longer than the app's 250 ms.
    auto settings = runtime::JournalSettings::defaults();
    settings.start_wait = 20s;
    settings.flush_wait = 20s;
    runtime::set_process_journal_settings(std::move(settings));
    runtime::start();
    if (mode == "hang") {
        runtime::emit("startupCheckpoint", "shellReady");
        runtime::ipc("connect", 2s, false);
        runtime::flush();
        std::printf("ready\n");
        std::fflush(stdout);
        while (true) std::this_thread::sleep_for(1s);
    }
    if (mode == "clean") {
        runtime::emit("processStopped", "cleanExit");
        runtime::flush();
        return 0;
    }
    if (mode == "twice") {
        runtime::start();
        runtime::emit("startupCheckpoint", "shellReady");
        runtime::flush();
        return 0;
    }
    if (mode == "fulldisk" && argc > 2) {
        runtime::emit("startupCheckpoint", "shellReady");
        runtime::flush();
        fill(argv[2]);
        // The run file's last page still has room: record until it is full too.
        for (int i = 0; i < 40; ++i) runtime::emit("startupCheckpoint", "pageLoad");
        runtime::flush();
        ::unlink(argv[2]);
        runtime::ipc("connect", 1s, true);
        runtime::flush();
        runtime::emit("processStopped", "cleanExit");
        runtime::flush();
        return 0;
    }
    return 64;
}
