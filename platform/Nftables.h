#pragma once
// The kernel's packet filter on Linux: nftables, driven through Debian's
// `nft` program at its absolute path (/usr/sbin/nft) by the project's process
// runner, with the whole change on standard input of `nft -f -`.
//
// Why the program and not libnftables: one `nft -f -` run is one kernel
// transaction (all of it or none), its parser runs in a process of its own
// (a fault there cannot take the helper or the guard down), every run is
// bounded by the runner's deadline and output limit, and the tests can read
// what was loaded with the same tool a support engineer would use.
//
// Every table of the product is of the family `inet` (IPv4 and IPv6 in one),
// but the guard's second one for bridged frames (written with apply), and
// has a name of its own that nothing else touches. replaceTable swaps a
// whole table in one transaction ("table T; delete table T; table T {...}"),
// so there is never a moment with half a rule set, or none where one stood;
// deleteTable removes it in one transaction too, and succeeds when it was not
// there. A table name is 1 to 31 of [a-z0-9_], starting with a letter; any
// other name is refused (std::invalid_argument) before nft runs, so no text
// of a caller can reach the ruleset through a name.
//
// Failures: status -1 when nft could not be run or passed its deadline,
// otherwise nft's exit status, with its standard error as the message. No
// call throws for a failed nft run. Thread safety: stateless; the kernel
// serialises transactions.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace platform::Nftables {

struct Result {
    int status = -1;
    std::string message;  // nft's standard error, or why it could not run
    bool succeeded() const { return status == 0; }
};

// The nft program this layer runs.
inline constexpr std::string_view program = "/usr/sbin/nft";

// Runs one transaction: the script on standard input of `nft -f -`.
Result apply(const std::string& script);

// Replaces (or creates) table `inet name` with the given body, the text
// between the table's braces, in one transaction.
Result replaceTable(std::string_view name, const std::string& body);

// Removes table `inet name` in one transaction; a missing table is no failure.
Result deleteTable(std::string_view name);

// Table `inet name` as nft lists it in JSON ("nftables" array), or none when
// it does not exist or cannot be read.
std::optional<nlohmann::json> listTable(std::string_view name);

// Every table of one family ("inet", "ip", "ip6" or "bridge") as nft lists it in JSON (the
// "nftables" array), or none when it cannot be read. A family without
// tables is an array without tables.
std::optional<nlohmann::json> listRuleset(std::string_view family);

// The packets counted by the named counter rule of the table: the rules
// whose comment equals `comment`, summed. None when the table cannot be read.
std::optional<std::uint64_t> countedPackets(std::string_view name, std::string_view comment);

// True for a name this layer accepts as a table name.
bool isTableName(std::string_view name);

}  // namespace platform::Nftables
