/*
 * Runs the nft program for changes and listings of the kernel's tables. Changes are built as
 * script text and go through apply, listings go through listed, and both end in run, which starts
 * the process and fills in a Result. Functions that take a table name check it before they build
 * any text or arguments from it.
 */
#include "platform/Nftables.h"

#include <stdexcept>

#include "platform/ProcessRunner.h"

namespace platform::Nftables {
namespace {

Result run(std::vector<std::string> arguments, std::optional<std::string> input, std::string* output = nullptr) {
    ProcessRequest request;
    request.executable = std::string(program);
    request.arguments = std::move(arguments);
    // The child gets just these variables, and LANG=C keeps nft's messages untranslated.
    request.environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C"};
    request.standardInput = std::move(input);
    request.outputLimit = 8 * 1024 * 1024;
    request.deadline = Deadline::after(std::chrono::seconds(10));
    auto ran = runProcess(request);
    Result result;
    // The status is left at -1 here, so callers can tell a run that did not finish from one that
    // nft itself refused with its exit code.
    if (ran.failure != ProcessFailure::none || ran.signal != 0) {
        result.message = ran.message.empty() ? "nft did not finish" : ran.message;
        return result;
    }
    result.status = ran.exitCode;
    result.message = ran.standardError;
    if (output) *output = std::move(ran.standardOutput);
    return result;
}

void requireTableName(std::string_view name) {
    if (!isTableName(name)) throw std::invalid_argument("not a table name of this product");
}

}  // namespace

// PacketFilter.cpp uses this check for pf table names too, so widening it also widens what may
// become a set name there.
bool isTableName(std::string_view name) {
    if (name.empty() || name.size() > 31 || name.front() < 'a' || name.front() > 'z') return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

Result apply(const std::string& script) { return run({"-f", "-"}, script); }

// The body goes into the script as it stands, so the caller answers for its syntax and for its
// braces being balanced.
Result replaceTable(std::string_view name, const std::string& body) {
    requireTableName(name);
    const std::string table = "table inet " + std::string(name);
    // Declaring the table first makes the delete valid when there was none;
    // the three statements are one transaction.
    return apply(table + "\ndelete " + table + "\n" + table + " {\n" + body + "\n}\n");
}

Result deleteTable(std::string_view name) {
    requireTableName(name);
    const std::string table = "table inet " + std::string(name);
    // Declaring the table before deleting it, as in replaceTable, is what lets a missing table
    // pass.
    return apply(table + "\ndelete " + table + "\n");
}

namespace {

std::optional<nlohmann::json> listed(std::vector<std::string> arguments) {
    std::string output;
    auto result = run(std::move(arguments), std::nullopt, &output);
    if (!result.succeeded()) return std::nullopt;
    auto parsed = nlohmann::json::parse(output, nullptr, false);
    // Text that does not parse gives a discarded value, which is not an object, so this check
    // covers broken JSON as well.
    if (!parsed.is_object() || !parsed.contains("nftables") || !parsed["nftables"].is_array()) return std::nullopt;
    return parsed["nftables"];
}

}  // namespace

std::optional<nlohmann::json> listTable(std::string_view name) {
    requireTableName(name);
    return listed({"-j", "list", "table", "inet", std::string(name)});
}

std::optional<nlohmann::json> listRuleset(std::string_view family) {
    // A family is a word of nft's own; nothing else reaches its arguments.
    if (family != "inet" && family != "ip" && family != "ip6" && family != "bridge")
        throw std::invalid_argument("not a table family");
    return listed({"-j", "list", "ruleset", std::string(family)});
}

// Adds up the counters of the matching rules: two rules with the comment at 3 and 4 packets give
// 7. A readable table without such a rule gives 0, which differs from none.
std::optional<std::uint64_t> countedPackets(std::string_view name, std::string_view comment) {
    auto listed = listTable(name);
    if (!listed) return std::nullopt;
    std::uint64_t packets = 0;
    for (const auto& entry : *listed) {
        auto rule = entry.find("rule");
        // The array also holds entries for the table, its chains and its sets; those have no
        // "rule" key and are skipped.
        if (rule == entry.end() || !rule->is_object() || rule->value("comment", "") != comment) continue;
        auto expressions = rule->find("expr");
        if (expressions == rule->end() || !expressions->is_array()) continue;
        for (const auto& expression : *expressions) {
            auto counter = expression.find("counter");
            if (counter != expression.end() && counter->is_object())
                packets += counter->value("packets", std::uint64_t{0});
        }
    }
    return packets;
}

}  // namespace platform::Nftables
