/*
 * Maps the typed words to the code that answers them and returns its Reply. execute() first
 * handles the words that need no app command or that add to a reply: capabilities, doctor, usage,
 * egress, skill and cli. Everything else goes to commandFor(), whose Command is passed to
 * control(). Words that match no form end as "invalid_arguments", without a connection being
 * tried.
 */
#include "desktop/cli/Execute.h"

#include <filesystem>

#include "Brisko/EgressGuardReport.h"
#include "desktop/agent/Capabilities.h"
#include "desktop/agent/CommandLineLink.h"
#include "desktop/agent/Egress.h"
#include "desktop/agent/IntegrationStatus.h"
#include "desktop/agent/SkillInstaller.h"
#include "desktop/agent/Usage.h"
#include "desktop/cli/Control.h"

namespace kestrow {

namespace {

using kestrow_agent::protocol::Command;
using kestrow_agent::protocol::Operation;
using kestrow_agent::protocol::Reply;
using nlohmann::json;

// Matches exactly: "On" or "1" gives nothing, which callers must keep apart from a false value and
// reject.
std::optional<bool> onOff(const std::string& word) {
    if (word == "on") return true;
    if (word == "off") return false;
    return std::nullopt;
}

// The current folder joined with the typed path; a typed absolute path
// stands alone. No normalisation, no check that it exists.
std::string absolutePath(const std::string& typed) {
    std::error_code error;
    std::filesystem::path here = std::filesystem::current_path(error);
    // If the current folder can't be read, the typed path is used as it is and may stay relative.
    std::filesystem::path joined = error ? std::filesystem::path(typed) : here / typed;
    // Bytes that are not UTF-8 become U+FFFD.
    return json::parse(json(joined.string()).dump(-1, ' ', false, json::error_handler_t::replace)).get<std::string>();
}

// Gives null for an absent key or a non-object, so lookups can be chained without tests. The
// static null outlives the call, but a found member is a reference into the argument: it is valid
// only while that object lives unchanged.
const json& member(const json& object, const char* key) {
    static const json none;
    if (!object.is_object()) return none;
    auto found = object.find(key);
    return found == object.end() ? none : *found;
}

Reply invalid() { return Reply::failure("invalid_arguments", nullptr); }

// Needs one to three words, which execute() ensures. The word count is settled first, so each
// later index is in range; an unknown form gives nothing.
std::optional<Command> commandFor(const std::vector<std::string>& words) {
    Command command;
    const std::size_t n = words.size();
    const std::string& first = words[0];
    if (n == 1) {
        if (first == "status") return Command{Operation::status};
        if (first == "connect") return Command{Operation::connect};
        if (first == "disconnect" || first == "restore-internet") return Command{Operation::disconnect};
        return std::nullopt;
    }
    if (n == 2) {
        if (first == "operation") {
            command.operation = Operation::operation;
            // The id is passed on unchecked; control() tests that it is a UUID.
            command.id = words[1];
            return command;
        }
        // Both lists are sent as a plain status request, so the reply is the whole status and not
        // just the list.
        if ((first == "apps" || first == "sites") && words[1] == "list") return Command{Operation::status};
        if (first == "routing" || first == "protection") {
            auto enabled = onOff(words[1]);
            if (!enabled) return std::nullopt;
            command.operation = first == "routing" ? Operation::routing : Operation::protection;
            command.enabled = enabled;
            return command;
        }
        return std::nullopt;
    }
    // From here on there are exactly three words, which is what makes words[2] valid.
    if (first == "apps" && (words[1] == "add" || words[1] == "remove")) {
        command.operation = Operation::apps;
        command.action = words[1];
        command.path = absolutePath(words[2]);
        return command;
    }
    if (first == "sites") {
        const std::string& action = words[1];
        if (action == "add" || action == "remove" || action == "check" || action == "open") {
            command.operation = Operation::sites;
            command.action = action;
            command.url = words[2];
            return command;
        }
        // Here the third word is a switch, not an address, so enabled is set and url is left
        // alone.
        if (action == "managed") {
            auto enabled = onOff(words[2]);
            if (!enabled) return std::nullopt;
            command.operation = Operation::sites;
            command.action = action;
            command.enabled = enabled;
            return command;
        }
    }
    return std::nullopt;
}

// The skill installer for the tool's own bundle (the folder of the running
// executable, links resolved).
Reply skill(const std::string& action, const std::string& target) {
    // Each step depends on the one before, and the first failure is returned with its own error
    // code and a null state.
    const auto home = kestrow_agent::install::home();
    if (!home.ok()) return Reply::failure(home.error, nullptr);
    const auto tool = kestrow_agent::install::executable();
    if (!tool.ok()) return Reply::failure(tool.error, nullptr);
    auto record = kestrow_agent::install::skill(*home.value, target, action, *tool.value);
    if (!record.ok()) return Reply::failure(record.error, nullptr);
    return Reply::success(action, std::move(*record.value));
}

}  // namespace

asio::awaitable<Reply> execute(const Args& args) {
    const auto& words = args.words;
    // This bound protects the reads of words[0] below and the indexing in commandFor().
    if (words.empty() || words.size() > 3) co_return invalid();
    if (words.size() == 1 && words[0] == "capabilities")
        co_return Reply::success("capabilities", kestrow_agent::protocol::capabilities());
    if (words.size() == 1 && words[0] == "doctor") {
        // Doctor is a status request with a summary added: the outcome of the reply stays, whether
        // success or failure. When the helper answers for a stopped app, appRunning is false and
        // routingPending is null, since that state has no such member.
        Reply reply = co_await control(Command{Operation::status}, args);
        const json& state = reply.state;
        const json& network = member(state, "network");
        // The values are copied into checks before the reply changes; state and network refer into
        // reply.state, so they must not be read after it is reassigned.
        json checks = {{"appRunning", member(state, "appRunning")},
                       {"connected", member(network, "connected")},
                       {"dnsReady", member(network, "dnsReady")},
                       {"helperAvailable", member(network, "available")},
                       {"routingPending", member(state, "routingPending")},
                       // The helper only logs a guard step that failed.
                       {"egressGuard", Brisko::EgressGuardReport::toJson(Brisko::EgressGuardReport::read())}};
        // A failure can arrive with a null state, which becomes an object so that it can carry the
        // checks. A state of another non-object type is left alone, without checks.
        if (reply.state.is_null()) reply.state = json::object();
        if (reply.state.is_object()) reply.state["checks"] = std::move(checks);
        co_return reply;
    }
    if (words.size() == 1 && words[0] == "usage") co_return co_await kestrow_agent::diagnostics::usage(args.seconds);
    if (words.size() == 1 && words[0] == "egress") {
        // The expected address is required here, because the parser accepts "egress" without one.
        if (!args.expect_ip) co_return invalid();
        auto settings = kestrow_agent::diagnostics::default_egress_settings();
        co_return co_await kestrow_agent::diagnostics::egress(*args.expect_ip, std::move(settings));
    }
    // An unknown action is not reported here: it falls through to commandFor(), which has no form
    // for "skill" and so yields "invalid_arguments". The same holds for "cli" below.
    if (words[0] == "skill" && words.size() == 3 &&
        (words[1] == "status" || words[1] == "install" || words[1] == "remove")) {
        co_return skill(words[1], words[2]);
    }
    if (words[0] == "cli" && words.size() == 2 && (words[1] == "install" || words[1] == "remove")) {
        auto changed = kestrow_agent::install::change(words[1]);
        if (!changed.ok()) co_return Reply::failure(changed.error, nullptr);
        co_return Reply::success(words[1], std::move(*changed.value));
    }
    auto command = commandFor(words);
    if (!command) co_return invalid();
    co_return co_await control(std::move(*command), args);
}

}  // namespace kestrow
