// The guard service stand-in.
//
//   guard --record FILE --answers FILE [--socket PATH] [--caller IDENTIFIER]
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
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "Brisko/Brand.h"
#include "Brisko/SessionProtectionControl.h"
#include "Brisko/SetupIdentity.h"
#include "platform/Xpc.h"
#include "standins/support/XpcStandIn.h"

namespace {

using velko_standins::pause;
using velko_standins::readAnswers;

int fail(const std::string& message) { return velko_standins::fail("guard", message); }

}  // namespace

int main(int argc, char** argv) {
    std::string record, answers, socket, caller(Brisko::Brand::helperIdentifier);
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        if (name == "--record")
            record = argv[i + 1];
        else if (name == "--answers")
            answers = argv[i + 1];
        else if (name == "--socket")
            socket = argv[i + 1];
        else if (name == "--caller")
            caller = argv[i + 1];
        else
            return fail("unknown option " + name);
    }
    if (record.empty() || answers.empty()) return fail("usage: guard --record FILE --answers FILE [--socket PATH]");

    const auto ownTeam = velko_standins::ownTeam();
    if (!ownTeam) return fail("this executable carries no signature this machine trusts");
    const std::string team = *ownTeam;
    const std::string identifier = std::string(Brisko::Brand::bundleId) + ".guard";
    if (socket.empty()) socket = platform::xpcSocketPath(team + "." + identifier).string();

    std::mutex mutex;
    std::map<std::string, int> calls;
    auto handler = [&](const platform::XpcMethod& method, const nlohmann::json& arguments) -> nlohmann::json {
        std::string selector(method.selector);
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

    return velko_standins::serve("guard", Brisko::SessionProtectionControl::remoteInterface(), socket,
                                 {Brisko::SetupIdentity::requirement(caller, team), 0}, handler);
}
