// The guard extension's tunnel provider stand-in: the browser-recovery
// guard's tunnel session.
//
//   guard-extension --record FILE --answers FILE [--status N] [--socket PATH]
//                   [--caller IDENTIFIER]
//
// Serves the tunnel provider interface (platform/TunnelProviderSession.h)
// through the XPC layer on the guard's socket, to callers signed as
// IDENTIFIER (the app's, by default) by this executable's team and of this
// process's user. The session starts at status N (1, disconnected, by
// default). Every call is appended as one JSON line, {"selector": ...,
// "arguments": [...]}, to the record file. The answers file, read afresh
// for each call, is an object of switches:
//   "connectMs": N     a start connects N ms later (connecting until then)
//   "startFails": true a start is refused and nothing changes
//   "stopMs": N        a stop disconnects N ms later (disconnecting until
//                      then); -1: it never stops
//   "message": {"answer": TEXT, "delayMs": N} | "silent" | "refused"
//                      the answer to a provider message ("retired" at once
//                      by default); silent holds the call past any caller's
//                      time-out; refused closes it without an answer
//   "retireStops": true a "retire" answered "retired" also disconnects
// Prints "ready" once it listens; SIGTERM or SIGINT ends it.
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>

#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "Brisko/Brand.h"
#include "Brisko/SetupIdentity.h"
#include "platform/PeerCredentials.h"
#include "platform/TunnelProviderSession.h"
#include "standins/support/XpcStandIn.h"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

using velko_standins::pause;
using velko_standins::readAnswers;

int fail(const std::string& message) { return velko_standins::fail("guard-extension", message); }

std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string unbase64(const std::string& text) {
    std::string out(3 * (text.size() / 4), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    std::size_t size = n < 0 ? 0 : static_cast<std::size_t>(n);
    for (auto it = text.rbegin(); it != text.rend() && *it == '=' && size > 0; ++it) --size;
    out.resize(size);
    return out;
}

// The session's status, with one pending change that takes effect at its
// time.
struct Session {
    std::mutex lock;
    int status = 1;
    std::optional<std::pair<int, Clock::time_point>> pending;

    int now() {
        std::lock_guard guard(lock);
        if (pending && Clock::now() >= pending->second) {
            status = pending->first;
            pending.reset();
        }
        return status;
    }
    void change(int through, int to, long delayMs) {
        std::lock_guard guard(lock);
        if (delayMs == 0) {
            status = to;
            pending.reset();
            return;
        }
        status = through;
        if (delayMs < 0) {
            pending.reset();
        } else {
            pending = std::make_pair(to, Clock::now() + std::chrono::milliseconds(delayMs));
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Signed code: no other process of its user may trace it or write its memory.
    platform::markNotDumpable();
    std::string record, answers, socket, caller(Brisko::Brand::bundleId);
    Session session;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--record") {
            record = value;
        } else if (name == "--answers") {
            answers = value;
        } else if (name == "--status") {
            session.status = std::stoi(value);
        } else if (name == "--socket") {
            socket = value;
        } else if (name == "--caller") {
            caller = value;
        } else {
            return fail("unknown option " + name);
        }
    }
    if (record.empty() || answers.empty()) return fail("usage: guard-extension --record FILE --answers FILE");

    const auto ownTeam = velko_standins::ownTeam();
    if (!ownTeam) return fail("this executable carries no signature this machine trusts");
    const std::string team = *ownTeam;
    const std::string provider = std::string(Brisko::Brand::bundleId) + ".guard";
    if (socket.empty()) socket = platform::tunnelProviderSocket(provider).string();

    std::mutex recordLock;
    auto handler = [&](const platform::XpcMethod& method, const Json& arguments) -> Json {
        const std::string selector(method.selector);
        Json all;
        {
            std::lock_guard guard(recordLock);
            Json logged = arguments;
            if (selector == "sendProviderMessage:") logged = Json::array({unbase64(arguments.at(0))});
            std::ofstream(record, std::ios::app) << Json{{"selector", selector}, {"arguments", logged}}.dump() << "\n";
            all = readAnswers(answers);
        }
        if (selector == "status:") return Json::array({session.now()});
        if (selector == "startTunnelWithOptions:") {
            if (all.value("startFails", false)) return Json::array({false});
            session.change(2, 3, all.value("connectMs", 0L));
            return Json::array({true});
        }
        if (selector == "stopTunnel:") {
            session.change(5, 1, all.value("stopMs", 0L));
            return Json::array({true});
        }
        // A provider message.
        const Json rule = all.contains("message") ? all["message"] : Json{{"answer", "retired"}};
        if (rule == "silent") {
            pause(std::chrono::seconds(10));
            throw std::runtime_error("held without an answer");
        }
        if (rule == "refused") throw std::runtime_error("refused");
        pause(std::chrono::milliseconds(rule.value("delayMs", 0L)));
        const std::string answer = rule.value("answer", "retired");
        if (answer == "retired" && all.value("retireStops", false)) session.change(1, 1, 0);
        return Json::array({true, base64(answer)});
    };

    return velko_standins::serve("guard-extension", platform::tunnelProviderInterface(), socket,
                                 {Brisko::SetupIdentity::requirement(caller, team), std::nullopt}, handler);
}
