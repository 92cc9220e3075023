// The setup service stand-in.
//
//   setup-service --record FILE --answers FILE [--socket PATH]
//                 [--caller IDENTIFIER] [--caller-uid UID]
//                 [--resources DIR --owner UID]
//   setup-service --print-install --resources DIR --owner UID
//
// Serves SetupServiceProtocol through the XPC layer on the setup service's
// socket to callers signed as IDENTIFIER (the app's, by default) by this
// executable's team and running as UID (this process's user by default). It
// appends every call, {"operation": ..., "version": ...}, as one JSON line to
// the record file, and answers from the answers file, read afresh for each
// call: an object from operation to
//   null                  success (also for an operation without an entry)
//   "TEXT"                that reply ("busy", "serviceUnavailable", ...)
//   {"never": true}       no reply: the call is held until the service stops
//   {"delayMs": N, "reply": R}   R after N ms
//   {"raw": V}            V as the reply, even one the interface forbids
// With --resources and --owner, a successful "install" first runs the
// product's install script for the Helper folder of DIR (Sentrel and
// vpn-plovek) and that owner, and a successful "uninstall" the removal
// script, each through /bin/sh with the script on standard input, under the
// sandbox root; a script that fails answers "scriptFailed".
// Prints "ready" once it listens; SIGTERM or SIGINT ends it.
//
// --print-install writes that install script to standard output and ends,
// so the local demo installs the helper with the product's own script.
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "Brisko/Brand.h"
#include "Brisko/HelperInstallation.h"
#include "Brisko/HelperRemoval.h"
#include "Brisko/SetupIdentity.h"
#include "Brisko/SetupServiceProtocol.h"
#include "platform/CodeSignature.h"
#include "platform/PeerCredentials.h"
#include "platform/Xpc.h"
#include "standins/support/XpcStandIn.h"

extern char** environ;

namespace {

using velko_standins::pause;
using velko_standins::readAnswers;
using velko_standins::stopping;

int fail(const std::string& message) { return velko_standins::fail("setup-service", message); }

// Runs the script through /bin/sh with the script on standard input, as the
// administrator script runs, so nothing of it is ever quoted.
bool runScript(const std::string& script) {
    int input[2];
    if (::pipe2(input, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    char shell[] = "/bin/sh";
    char flag[] = "-s";
    char* argv[] = {shell, flag, nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, shell, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    if (spawned != 0) {
        ::close(input[1]);
        return false;
    }
    std::size_t written = 0;
    while (written < script.size()) {
        const auto n = ::write(input[1], script.data() + written, script.size() - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    ::close(input[1]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Signed code: no other process of its user may trace it or write its memory.
    platform::markNotDumpable();
    std::string record, answers, socket, caller(Brisko::Brand::bundleId), resources;
    std::optional<uid_t> callerUID;
    std::optional<std::uint32_t> owner;
    const bool printInstall = argc > 1 && std::string_view(argv[1]) == "--print-install";
    for (int i = printInstall ? 2 : 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--record") {
            record = value;
        } else if (name == "--answers") {
            answers = value;
        } else if (name == "--socket") {
            socket = value;
        } else if (name == "--caller") {
            caller = value;
        } else if (name == "--caller-uid") {
            callerUID = static_cast<uid_t>(std::stoul(value));
        } else if (name == "--resources") {
            resources = value;
        } else if (name == "--owner") {
            owner = static_cast<std::uint32_t>(std::stoul(value));
        } else {
            return fail("unknown option " + name);
        }
    }
    if (printInstall) {
        if (resources.empty() || !owner)
            return fail("usage: setup-service --print-install --resources DIR --owner UID");
        auto own = platform::verifyOwnExecutable(*platform::trustedTeamKeys());
        if (!own.satisfied()) return fail("this executable carries no signature this machine trusts");
        try {
            std::cout << Brisko::HelperInstallation::script(std::filesystem::path(resources) / "Helper", *owner,
                                                            own.signature()->team)
                      << "\n";
        } catch (const std::exception& error) {
            return fail(error.what());
        }
        return 0;
    }
    if (record.empty() || answers.empty())
        return fail("usage: setup-service --record FILE --answers FILE [--socket PATH]");
    if (resources.empty() != !owner) return fail("--resources and --owner go together");

    const auto ownTeam = velko_standins::ownTeam();
    if (!ownTeam) return fail("this executable carries no signature this machine trusts");
    const std::string team = *ownTeam;
    if (socket.empty()) socket = platform::xpcSocketPath(Brisko::SetupIdentity::service).string();

    std::mutex mutex;
    auto handler = [&](const platform::XpcMethod&, const nlohmann::json& arguments) -> nlohmann::json {
        const std::string operation = arguments.at(0).get<std::string>();
        nlohmann::json rule;
        {
            std::lock_guard lock(mutex);
            std::ofstream(record, std::ios::app)
                << nlohmann::json{{"operation", operation}, {"version", arguments.at(1)}}.dump() << "\n";
            auto all = readAnswers(answers);
            if (all.contains(operation)) rule = all[operation];
        }
        if (rule.is_object() && rule.value("never", false)) {
            while (!stopping()) pause(std::chrono::milliseconds(100));
            throw std::runtime_error("held without a reply");
        }
        // A reply outside the interface, to see the caller refuse it.
        if (rule.is_object() && rule.contains("raw")) return nlohmann::json::array({rule["raw"]});
        if (rule.is_object()) {
            pause(std::chrono::milliseconds(rule.value("delayMs", 0)));
            rule = rule.contains("reply") ? rule["reply"] : nlohmann::json();
        }
        if (rule.is_null() && owner) {
            std::string script;
            try {
                script = operation == "install" ? Brisko::HelperInstallation::script(
                                                      std::filesystem::path(resources) / "Helper", *owner, team)
                                                : Brisko::HelperRemoval::plan(*owner, false);
            } catch (const std::exception&) {
                return nlohmann::json::array({"scriptFailed"});
            }
            if (!runScript(script)) return nlohmann::json::array({"scriptFailed"});
        }
        if (!rule.is_null() && !rule.is_string()) rule = "unreadableAnswer";
        return nlohmann::json::array({rule});
    };

    return velko_standins::serve("setup-service", Brisko::SetupServiceProtocol::remoteInterface(), socket,
                                 // Its caller is the app, whose web view writes code at run time.
                                 {Brisko::SetupIdentity::requirement(caller, team), callerUID, {caller}}, handler);
}
