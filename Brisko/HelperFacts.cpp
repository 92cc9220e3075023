/*
 * Turns nft's JSON listing into facts per table, asks the running helper to publish its facts, and
 * reads them back from its file. A reader that needs the present state calls ask, then read, then
 * freshTables: ask tells only that an answer came, read drops facts whose writer no longer runs in
 * this boot, and freshTables adds the age limit. The functions share no state in memory; the file
 * and the boot-time clock connect them. In ask and read an exception ends as false or as no facts.
 */
#include "Brisko/HelperFacts.h"

#include <time.h>
#include <unistd.h>

#include "Brisko/Brand.h"
#include "Brisko/HelperConnections.h"
#include "Brisko/HelperControlSocket.h"
#include "platform/AtomicFile.h"
#include "platform/Deadline.h"
#include "platform/FramedSocket.h"
#include "platform/PeerCredentials.h"
#include "platform/ProcessStat.h"
#include "platform/SystemRoot.h"
#include "platform/UniqueFd.h"

namespace Brisko::HelperFacts {
namespace {

using nlohmann::json;

// A verdict is recognised by its key alone, so {"drop": null} counts although its value is null.
bool hasVerdict(const json& expressions, std::string_view verdict) {
    if (!expressions.is_array()) return false;
    for (const auto& expression : expressions)
        if (expression.is_object() && expression.contains(verdict)) return true;
    return false;
}

// Adds up the counters written inside one rule: [{"counter": {"packets": 7}}, {"drop": null}]
// gives 7. A counter that is not an object, or a packet count that is not an unsigned number, adds
// nothing.
std::uint64_t countedPackets(const json& expressions) {
    std::uint64_t packets = 0;
    for (const auto& expression : expressions) {
        auto counter = expression.is_object() ? expression.find("counter") : expression.end();
        if (!expression.is_object() || counter == expression.end() || !counter->is_object()) continue;
        auto counted = counter->find("packets");
        if (counted != counter->end() && counted->is_number_unsigned()) packets += counted->get<std::uint64_t>();
    }
    return packets;
}

// The object of an item of the listing ("table", "chain", "rule") when it
// belongs to table `inet name`.
const json* itemOf(const json& item, const char* kind, std::string_view name) {
    // The result points into item, so it is valid only as long as the listing is.
    if (!item.is_object()) return nullptr;
    auto found = item.find(kind);
    if (found == item.end() || !found->is_object()) return nullptr;
    const json& object = *found;
    // A table's object carries its own name under "name", while chains and rules name the table
    // they belong to under "table".
    const char* key = std::string_view(kind) == "table" ? "name" : "table";
    // A missing member reads as null, which equals neither text, so such an item is passed over
    // without an exception.
    if (object.value("family", json()) != "inet" || object.value(key, json()) != name) return nullptr;
    return &object;
}

// All or nothing: one missing or mistyped member gives no table, so a damaged entry is not
// mistaken for a table that is not loaded.
std::optional<Table> tableFrom(const json& value) {
    if (!value.is_object()) return std::nullopt;
    const json& loaded = value.value("loaded", json());
    const json& blocking = value.value("blocking", json());
    const json& packets = value.value("blockedPackets", json());
    if (!loaded.is_boolean() || !blocking.is_boolean() || !packets.is_number_unsigned()) return std::nullopt;
    return Table{loaded.get<bool>(), blocking.get<bool>(), packets.get<std::uint64_t>()};
}

}  // namespace

std::filesystem::path path() {
    return platform::systemPath(std::string(Brand::literal::runtimeDirectory) + "/helper-facts.json");
}

Table tableFacts(const json& listing, std::string_view table) {
    Table facts;
    if (!listing.is_array()) return facts;
    for (const auto& item : listing) {
        if (itemOf(item, "table", table)) facts.loaded = true;
        // A chain whose policy is drop blocks even without a dropping rule, but adds nothing to
        // the packet count.
        if (const json* chain = itemOf(item, "chain", table); chain && chain->value("policy", json()) == "drop")
            facts.blocking = true;
        if (const json* rule = itemOf(item, "rule", table)) {
            const json& expressions = rule->value("expr", json());
            // Only rules that drop or reject are counted: with counters of 7 on a drop rule, 3 on
            // a reject rule and 50 on an accept rule, blockedPackets becomes 10.
            if (hasVerdict(expressions, "drop") || hasVerdict(expressions, "reject")) {
                facts.blocking = true;
                facts.blockedPackets += countedPackets(expressions);
            }
        }
    }
    return facts;
}

std::string bootID() {
    try {
        // The kernel ends the id with a newline; it is trimmed so that ids compare equal as plain
        // text.
        std::string text = platform::readFile("/proc/sys/kernel/random/boot_id", 128);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return text;
    } catch (...) {
        return "";
    }
}

std::uint64_t bootTimeMs() {
    struct timespec now {};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    // Whole milliseconds, rounded down: 12 s and 345,678,901 ns give 12,345. This clock also runs
    // during suspend, so facts age while the machine sleeps.
    return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000;
}

bool ask() noexcept {
    try {
        // Past its share the helper would close this connection unanswered;
        // the ask waits its turn as every exchange of this process does.
        auto place =
            HelperControlSocket::connectionQueue().wait(platform::Deadline::after(HelperControlSocket::placeWait));
        if (!place) return false;
        // Starts only once a place is held, so time spent waiting in line comes on top of these 6
        // s.
        const auto deadline = platform::Deadline::after(std::chrono::seconds(6));
        platform::UniqueFd connection = platform::connectUnixSocket(Brand::helperSocket().string(), deadline);
        // Root's helper only: the socket's server must run as root.
        auto server = platform::peerCredentials(connection.get());
        // Checked before the command is written, so a server under any other user is sent nothing.
        if (!server || server->uid != 0) return false;
        platform::writeFrame(connection.get(), askCommandText, deadline, HelperControlSocket::maximumMessage);
        // The helper answers once the file is written; what it says does not
        // matter, only that it answered.
        platform::readFrame(connection.get(), deadline, HelperControlSocket::maximumMessage);
        // The place is held through this wait as well, so the next in line does not connect while
        // the helper still counts this connection.
        const auto closing = std::min(deadline.point(), platform::Deadline::after(std::chrono::seconds(1)).point());
        platform::awaitPeerClose(connection.get(), platform::Deadline::at(closing));
        return true;
    } catch (...) {
        return false;
    }
}

std::optional<Facts> read() noexcept {
    try {
        // With exceptions turned off, malformed JSON gives a discarded value, which the object
        // test below refuses. Owner 0 is root.
        auto document = json::parse(platform::readFileOwnedBy(path(), {0}, 4096), nullptr, false);
        if (!document.is_object()) return std::nullopt;
        const json& pid = document.value("pid", json());
        const json& start = document.value("startTime", json());
        const json& boot = document.value("bootID", json());
        const json& observed = document.value("observedAtMs", json());
        // The range is tested on the 64-bit value, before the cast to 32 bits below could change
        // it.
        if (!pid.is_number_unsigned() || pid.get<std::uint64_t>() < 2 || pid.get<std::uint64_t>() > 0x3fffffff ||
            !start.is_number_unsigned() || !boot.is_string() || !observed.is_number_unsigned())
            return std::nullopt;
        Facts facts;
        facts.pid = static_cast<std::int32_t>(pid.get<std::uint64_t>());
        facts.startTime = start.get<std::uint64_t>();
        facts.bootID = boot.get<std::string>();
        facts.observedAtMs = observed.get<std::uint64_t>();
        // A missing or malformed table leaves just this member empty; the process facts still
        // read, but freshTables then gives nothing.
        facts.killSwitch = tableFrom(document.value("killSwitch", json()));
        facts.egressGuard = tableFrom(document.value("egressGuard", json()));
        // The writer's own process, still running in this boot; a pid taken
        // by another process since has another start time.
        if (facts.bootID.empty() || facts.bootID != bootID() ||
            platform::processStartTime(facts.pid) != std::optional<std::uint64_t>(facts.startTime))
            return std::nullopt;
        return facts;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::pair<Table, Table>> freshTables(const Facts& facts) noexcept {
    const std::uint64_t now = bootTimeMs();
    const auto limit = static_cast<std::uint64_t>(std::chrono::milliseconds(maximumAge).count());
    // A time ahead of the clock is refused before the subtraction, which would wrap around in
    // unsigned arithmetic. The limit is 30,000 ms inclusive: at now = 100,000 an observation at
    // 70,000 still counts, one at 69,999 does not.
    if (!facts.killSwitch || !facts.egressGuard || facts.observedAtMs > now || now - facts.observedAtMs > limit)
        return std::nullopt;
    return std::make_pair(*facts.killSwitch, *facts.egressGuard);
}

// Uses the same three member names that tableFrom requires, so a rename has to happen in both.
json toJson(const Table& table) {
    return json{{"loaded", table.loaded}, {"blocking", table.blocking}, {"blockedPackets", table.blockedPackets}};
}

}  // namespace Brisko::HelperFacts
