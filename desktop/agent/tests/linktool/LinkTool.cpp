// A stand-in for the command-line tool's "cli" command in the installer's
// tests: it is copied into a fake app bundle as .../Contents/MacOS/velko and
// run there or through its link, as the real tool would be.
//   linktool install|remove [FSIZE]   change(), printing the report or the code
//   linktool startup                  the app's start-up link step
// FSIZE caps the size of files it may write (RLIMIT_FSIZE), as a full disk
// would; the signal is ignored so the write fails instead.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "desktop/agent/CommandLineLink.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string operation = argv[1];
    if (argc > 2) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlim_t limit = std::strtoull(argv[2], nullptr, 10);
        rlimit cap{limit, limit};
        if (::setrlimit(RLIMIT_FSIZE, &cap) != 0) return 3;
    }
    if (operation == "startup") {
        kestrow_agent::install::install_bundled_cli();
        return 0;
    }
    const auto result = kestrow_agent::install::change(operation);
    std::printf("%s\n", result.ok() ? result.value->dump().c_str() : result.error.c_str());
    return result.ok() ? 0 : 1;
}
