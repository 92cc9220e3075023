/*
 * Stopping is cooperative: a signal only sets one process-wide flag, which serve and pause poll
 * and call handlers can read through stopping(). serve installs the signal handlers before it
 * opens the listener, so an early SIGTERM is remembered and ends the wait loop on its first check.
 */
#include "standins/support/XpcStandIn.h"

#include <sys/prctl.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "platform/CodeSignature.h"

namespace velko_standins {
namespace {

std::atomic<bool> stopRequested{false};

void onSignal(int) { stopRequested = true; }

}  // namespace

bool stopping() { return stopRequested; }

int fail(std::string_view name, const std::string& message) {
    std::cerr << name << ": " << message << "\n";
    return 1;
}

// A missing file, malformed JSON or a top-level value that is not an object all give an empty
// object; parsing is told not to throw.
nlohmann::json readAnswers(const std::string& file) {
    std::ifstream in(file);
    if (!in) return nlohmann::json::object();
    std::stringstream text;
    text << in.rdbuf();
    auto answers = nlohmann::json::parse(text.str(), nullptr, false);
    return answers.is_object() ? answers : nlohmann::json::object();
}

// Sleeps in 10 ms steps so a stop cuts it short; 25 ms takes three steps, about 30 ms, and zero
// returns at once.
void pause(std::chrono::milliseconds length) {
    auto until = std::chrono::steady_clock::now() + length;
    while (!stopping() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::optional<std::string> ownTeam() {
    auto own = platform::verifyOwnExecutable(*platform::trustedTeamKeys());
    if (!own.satisfied()) return std::nullopt;
    return own.signature()->team;
}

int serve(std::string_view name, const platform::XpcInterface& interface, const std::filesystem::path& socket,
          platform::XpcPeerRule caller, platform::XpcListener::Handler handler) {
    // SIGPIPE is ignored so that writing to a closed pipe or socket returns an error instead of
    // killing the process. The kernel sends SIGTERM when the parent dies, so this process does not
    // outlive it.
    struct sigaction action {};
    action.sa_handler = onSignal;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);

    try {
        platform::XpcListener listener(interface, socket, std::move(caller), std::move(handler));
        std::cout << "ready" << std::endl;
        while (!stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        listener.stop();
    } catch (const std::exception& error) {
        return fail(name, error.what());
    }
    return 0;
}

}  // namespace velko_standins
