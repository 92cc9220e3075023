// A stand-in for the command-line tool's "cli" command in the installer's
// tests: it is copied into a fake app bundle as .../Contents/MacOS/velko and
// run there or through its link, as the real tool would be.
//   linktool install|remove [FSIZE]   change(), printing the report or the code
//   linktool startup                  the app's endpoint start, which runs the
//                                     start-up link step on a thread of its
//                                     own; exits once that step has ended
// FSIZE caps the size of files it may write (RLIMIT_FSIZE), as a full disk
// would; the signal is ignored so the write fails instead.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "desktop/agent/AgentControl.h"
#include "desktop/agent/CommandLineLink.h"

namespace {

int startup() {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return 2;
    asio::io_context context;
    std::promise<std::thread::id> ended;
    wrenfield::agent_control::Endpoint endpoint;
    // The endpoint task is spawned but never run: no thread runs the context.
    endpoint.bind.folder = std::string(home) + "/agent";
    endpoint.install_step = [&ended] {
        kestrow_agent::install::install_bundled_cli();
        ended.set_value(std::this_thread::get_id());
    };
    wrenfield::agent_control::start(context.get_executor(), std::move(endpoint));
    const auto ran_on = ended.get_future().get();
    return ran_on == std::this_thread::get_id() ? 4 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string operation = argv[1];
    if (argc > 2) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlim_t limit = std::strtoull(argv[2], nullptr, 10);
        rlimit cap{limit, limit};
        if (::setrlimit(RLIMIT_FSIZE, &cap) != 0) return 3;
    }
    if (operation == "startup") return startup();
    const auto result = kestrow_agent::install::change(operation);
    std::printf("%s\n", result.ok() ? result.value->dump().c_str() : result.error.c_str());
    return result.ok() ? 0 : 1;
}
