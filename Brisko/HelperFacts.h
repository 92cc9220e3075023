#pragma once
// What the helper (root) sees of itself, published for the user's side: the
// process that runs it, and the product's two packet-filter tables as the
// kernel holds them (the kill switch's `inet velko_guard`, the egress
// guard's `inet velko_egress`), which only root may list. The diagnostics
// export takes its "firewall" and "service" facts from it.
//
// The helper writes one small JSON document, atomically and 0644, in its run
// folder (root-owned, 0755) when it starts, after each step of its own that
// may change the tables, the engine or the installation, and whenever a peer
// asks for them (the "helperFacts" command, which it answers once they are
// written); never on a timer, so that an idle helper sleeps. Nothing is
// written when that folder does not exist. The tables change without the
// helper too (the guard's store socket, root's own nft): a reader that needs
// them as they are now asks first. A reader takes it only as a
// regular file owned by root, not a link, of at most 4 KiB, opened without
// following links and without blocking, and only as long as its writer runs:
// the process it names is alive in this boot with the start time it wrote
// (root named it, so that is the helper); its tables count while they are at
// most maximumAge old on the boot-time clock. Anything else reads as no
// facts. No call throws; all are safe from any thread. ask() blocks for
// one exchange with the helper (its own deadline, 6 s at most).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace Brisko::HelperFacts {

inline constexpr std::string_view killSwitchTable = "velko_guard";
inline constexpr std::string_view egressGuardTable = "velko_egress";
inline constexpr std::chrono::seconds maximumAge{30};

struct Table {
    bool loaded = false;               // the table is in the kernel
    bool blocking = false;             // a chain of it drops or rejects traffic
    std::uint64_t blockedPackets = 0;  // counted by its dropping rules
    friend bool operator==(const Table&, const Table&) = default;
};

struct Facts {
    std::int32_t pid = 0;
    std::uint64_t startTime = 0;     // clock ticks after boot, as /proc/PID/stat has it
    std::string bootID;              // the kernel's boot id
    std::uint64_t observedAtMs = 0;  // on the boot-time clock
    // None: nft could not list the tables.
    std::optional<Table> killSwitch;
    std::optional<Table> egressGuard;
    friend bool operator==(const Facts&, const Facts&) = default;
};

// The run folder's "helper-facts.json".
std::filesystem::path path();

// One table's facts in nft's JSON listing of a family (the "nftables"
// array); a table the listing does not hold is not loaded.
Table tableFacts(const nlohmann::json& listing, std::string_view table);

// This process, with both tables listed once through nft. The helper's half.
Facts observe() noexcept;
void publish(const Facts& facts) noexcept;

// Asks the running helper to publish its facts now, and returns once they
// are written: whether it answered. A helper that does not know the command,
// or none at all, answers nothing; what it published earlier still reads.
// The ask's command as the text it encodes to, written through the framed
// socket alone: the full command and reply codec brings the update and model
// codecs, and with them libcrypto, into every program that reads these
// facts, velko among them, whose every start would load it.
inline constexpr std::string_view askCommandText = R"({"version":1,"operation":"helperFacts"})";
bool ask() noexcept;

// The facts of a helper that still runs; none otherwise.
std::optional<Facts> read() noexcept;
// The tables of facts that are at most maximumAge old, else none.
std::optional<std::pair<Table, Table>> freshTables(const Facts& facts) noexcept;

// This boot's id and the boot-time clock, as the facts hold them.
std::string bootID();
std::uint64_t bootTimeMs();

nlohmann::json toJson(const Table& table);

}  // namespace Brisko::HelperFacts
