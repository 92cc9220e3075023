// The guard service stand-in.
//
//   guard --record FILE --answers FILE [--socket PATH] [--caller IDENTIFIER]
//   guard --enforce FOLDER [--owner UID] [--record FILE] [--socket PATH] [--caller IDENTIFIER]
//
// With --enforce it is the guard itself: it enforces the kill switch with
// nftables (standins/guard/GuardGate.h), keeps its gate in FOLDER/gate.json
// and answers what nft did. Otherwise it records and answers as below. With
// --owner it also keeps the content filter's configuration for that user's
// app (Brisko/FilterStore.h): it serves the store socket to callers signed
// as the app by its team and running as UID, writes root's document for
// them and records each change. Like every caller here, the app may hold no
// executable memory of no file: code hidden there would turn the kill switch
// off. What holds against the owner's own processes is their uid alone:
// one that puts code into the app before it is checked, or hides it while it
// waits for the reply, is served as the app (platform/PeerIdentity.h); no
// process of another user is.
//
// Serves SessionProtectionControl through the XPC layer on the guard's
// socket (the signing team of this executable, ".", the bundle identifier and
// ".guard"), to callers signed as IDENTIFIER (the helper's, by default) by the
// same team and running as root, as the system extension takes calls only
// from the helper. It appends every call, {"selector": ..., "arguments": [...]},
// as one JSON line to the record file, and answers from the answers file,
// read afresh for each call: an object from selector to
//   true | false        the answer
//   "silent"            no answer: the call is held past any caller's time-out
//   {"answer": B, "delayMs": N, "trueAfter": K}
//                       B after N ms; with trueAfter, false for the first K
//                       calls of the selector and true after them
// A selector without an entry answers true. "revoke:reply:" carries no value.
// Prints "ready" once it listens; SIGTERM or SIGINT ends it.
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "Brisko/Brand.h"
#include "Brisko/FilterStore.h"
#include "Brisko/ModelJson.h"
#include "Brisko/SessionProtectionControl.h"
#include "Brisko/SetupIdentity.h"
#include "platform/AtomicFile.h"
#include "platform/PeerCredentials.h"
#include "platform/Xpc.h"
#include "standins/guard/GuardGate.h"
#include "standins/support/XpcStandIn.h"

namespace {

using velko_standins::pause;
using velko_standins::readAnswers;

int fail(const std::string& message) { return velko_standins::fail("guard", message); }

std::string bootID() {
    try {
        auto text = platform::readFile("/proc/sys/kernel/random/boot_id", 128);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return text;
    } catch (const std::exception&) {
        return "";
    }
}

std::vector<std::uint8_t> bytesOf(const nlohmann::json& text) {
    auto decoded = Brisko::decodeBase64(text.get<std::string>());
    if (!decoded) throw std::invalid_argument("not base64");
    return *decoded;
}

// One call, answered by the enforcing gate.
nlohmann::json enforce(velko_guard::GuardGate& gate, std::string_view selector, const nlohmann::json& a) {
    if (selector == "prepare:source:endpoint:port:reply:")
        return gate.prepare(a.at(0).get<std::uint32_t>(), bytesOf(a.at(1)), bytesOf(a.at(2)),
                            a.at(3).get<std::uint16_t>(), 17);
    if (selector == "prepareTransport:source:endpoint:port:proto:reply:")
        return gate.prepare(a.at(0).get<std::uint32_t>(), bytesOf(a.at(1)), bytesOf(a.at(2)),
                            a.at(3).get<std::uint16_t>(), a.at(4).get<std::uint8_t>());
    if (selector == "transportPorts:reply:") return gate.transportPorts(a.at(0).get<std::vector<std::uint16_t>>());
    if (selector == "healthyWithReply:") return gate.healthy();
    if (selector == "closeGateWithReply:") return gate.closeGate();
    if (selector == "grant:proto:local:peer:port:reply:")
        return gate.grant(a.at(0).get<std::string>(), a.at(1).get<std::uint8_t>(), a.at(2).get<std::uint16_t>(),
                          a.at(3).get<std::uint32_t>(), a.at(4).get<std::uint16_t>());
    if (selector == "revoke:reply:") {
        gate.revoke(a.at(0).get<std::string>());
        return nullptr;
    }
    if (selector == "capture:reply:") return gate.capture(a.at(0).get<std::uint32_t>());
    if (selector == "releaseBootGateWithReply:") return gate.releaseBootGate();
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // Signed code: no other process of its user may trace it or write its memory.
    platform::markNotDumpable();
    std::string record, answers, socket, enforcing, owner, caller(Brisko::Brand::helperIdentifier);
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        if (name == "--record")
            record = argv[i + 1];
        else if (name == "--answers")
            answers = argv[i + 1];
        else if (name == "--socket")
            socket = argv[i + 1];
        else if (name == "--enforce")
            enforcing = argv[i + 1];
        else if (name == "--caller")
            caller = argv[i + 1];
        else if (name == "--owner")
            owner = argv[i + 1];
        else
            return fail("unknown option " + name);
    }
    if (enforcing.empty() && (record.empty() || answers.empty()))
        return fail("usage: guard --record FILE --answers FILE [--socket PATH], or guard --enforce FOLDER");

    const auto ownTeam = velko_standins::ownTeam();
    if (!ownTeam) return fail("this executable carries no signature this machine trusts");
    const std::string team = *ownTeam;
    const std::string identifier = std::string(Brisko::Brand::bundleId) + ".guard";
    if (socket.empty()) socket = platform::xpcSocketPath(team + "." + identifier).string();

    std::mutex mutex;
    std::map<std::string, int> calls;
    std::unique_ptr<velko_guard::GuardGate> gate;
    std::atomic<bool> served{false};
    std::thread follower;
    // Every way out, a failed start too, ends the follower before the gate
    // it follows goes: a thread still joinable at its end would take the
    // whole process down with it.
    struct Joined {
        std::atomic<bool>& served;
        std::thread& thread;
        ~Joined() {
            served = true;
            if (thread.joinable()) thread.join();
        }
    } joined{served, follower};
    if (!enforcing.empty()) {
        std::error_code ignored;
        std::filesystem::create_directories(enforcing, ignored);
        gate = std::make_unique<velko_guard::GuardGate>(std::filesystem::path(enforcing) / "gate.json", bootID());
        // The user may restore the internet with no call to the guard.
        follower = std::thread([&] {
            while (!served && !velko_standins::stopping()) {
                gate->followFilter();
                pause(std::chrono::milliseconds(250));
            }
        });
    }
    // The content filter's store, for the owner's app alone.
    std::unique_ptr<platform::XpcListener> store;
    if (gate && !owner.empty()) {
        uid_t uid = 0;
        try {
            uid = static_cast<uid_t>(std::stoul(owner));
        } catch (const std::exception&) {
            return fail("--owner takes a user id");
        }
        if (uid == 0) return fail("--owner takes a user id other than root's");
        auto storeHandler = [&](const platform::XpcMethod& method, const nlohmann::json& arguments) -> nlohmann::json {
            const bool enabled = arguments.at(0).get<bool>();
            platform::NetworkExtensionPreferences::saveFilter(Brisko::FilterStore::ours(enabled));
            if (!record.empty()) {
                std::lock_guard lock(mutex);
                std::ofstream(record, std::ios::app)
                    << nlohmann::json{{"selector", std::string(method.selector)}, {"arguments", arguments}}.dump()
                    << "\n";
            }
            std::fprintf(stderr, "guard: the owner's app turned the content filter %s\n", enabled ? "on" : "off");
            // The gate follows at once, not at the next look.
            gate->followFilter();
            return nlohmann::json::array({true});
        };
        try {
            store = std::make_unique<platform::XpcListener>(
                Brisko::FilterStore::remoteInterface(), Brisko::FilterStore::socketPath(team),
                // No identity may write code here: hidden code would turn the
                // kill switch off (the app's own process writes none).
                platform::XpcPeerRule{Brisko::SetupIdentity::requirement(Brisko::Brand::bundleId, team), uid},
                storeHandler);
        } catch (const std::exception& error) {
            return fail(std::string("the filter store cannot listen: ") + error.what());
        }
    }
    auto handler = [&](const platform::XpcMethod& method, const nlohmann::json& arguments) -> nlohmann::json {
        std::string selector(method.selector);
        if (gate) {
            if (!record.empty()) {
                std::lock_guard lock(mutex);
                std::ofstream(record, std::ios::app)
                    << nlohmann::json{{"selector", selector}, {"arguments", arguments}}.dump() << "\n";
            }
            nlohmann::json answer = false;
            try {
                answer = enforce(*gate, selector, arguments);
            } catch (const std::exception&) {
                answer = method.reply.empty() ? nlohmann::json(nullptr) : nlohmann::json(false);
            }
            if (method.reply.empty()) return nlohmann::json::array();
            return nlohmann::json::array({answer});
        }
        nlohmann::json rule = true;
        int count = 0;
        {
            std::lock_guard lock(mutex);
            count = ++calls[selector];
            std::ofstream(record, std::ios::app)
                << nlohmann::json{{"selector", selector}, {"arguments", arguments}}.dump() << "\n";
            auto all = readAnswers(answers);
            if (all.contains(selector)) rule = all[selector];
        }
        bool answer = true;
        if (rule.is_boolean()) {
            answer = rule.get<bool>();
        } else if (rule == "silent") {
            pause(std::chrono::seconds(10));
            throw std::runtime_error("held without an answer");
        } else if (rule.is_object()) {
            answer = rule.value("answer", true);
            if (rule.contains("trueAfter")) answer = count > rule.value("trueAfter", 0);
            pause(std::chrono::milliseconds(rule.value("delayMs", 0)));
        }
        if (method.reply.empty()) return nlohmann::json::array();
        return nlohmann::json::array({answer});
    };

    // Ending leaves the gate's table in the kernel: a guard that stops lets
    // nothing through.
    int status = velko_standins::serve("guard", Brisko::SessionProtectionControl::remoteInterface(), socket,
                                       {Brisko::SetupIdentity::requirement(caller, team), 0}, handler);
    served = true;
    if (store) store->stop();
    return status;
}
