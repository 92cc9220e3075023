#pragma once
// Software that may be in the way when the tunnel failed for DNS or routing
// reasons: known VPN, proxy and DNS clients that are running, and any
// process with a socket on port 53 as lsof reports it. At most six
// candidates, DNS listeners first, then by name and process id. The
// product's own processes (this app, the routing engine, the Windows
// service's name) are never named.
//
// Names are reported as found, so they are outside text: the page shows
// them only as text.
//
// scan() blocks for about a second when it does not answer from its
// 30-second cache (one lsof child, bounded at 1 s and 32,768 bytes of
// output); scans never overlap: a caller arriving during one waits for it.
// Processes of every user are seen, root's daemons too, by the names they
// give themselves (platform::processNames): a name is only ever shown.
// Never throws.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace wrenfield::network_conflicts {

struct Candidate {
    std::string name;     // the product's display name, or the process name
    std::string process;  // the executable's file name as found
    std::uint32_t pid = 0;
    std::string evidence;  // "runningApp" or "dnsListener"

    nlohmann::json toJson() const;
    bool operator==(const Candidate&) const = default;
};

inline constexpr std::size_t max_candidates = 6;
inline constexpr std::chrono::seconds cache_lifetime{30};

// The candidates among PROCESSES (pid to executable file name), with
// LISTENERS the processes that hold a port-53 socket and OWN this process.
std::vector<Candidate> candidates(const std::map<std::uint32_t, std::string>& processes,
                                  const std::set<std::uint32_t>& listeners, std::uint32_t own);

// The pids that lsof's "-Fpn" output names with a local address on port 53.
std::set<std::uint32_t> parse_listeners(std::string_view output);

namespace platform {
// Runs lsof (Debian's /usr/bin/lsof, through the tool path) for UDP and TCP
// port 53; the empty set when it cannot run.
std::set<std::uint32_t> dns_listeners();
}  // namespace platform

// The cached scan. The process table, the listener lookup and the clock are
// parameters so a test can hold them; the process-wide one uses the system.
class Scanner {
public:
    struct Sources {
        std::function<std::map<std::uint32_t, std::string>()> processes;
        std::function<std::set<std::uint32_t>()> listeners;
        std::function<std::chrono::steady_clock::time_point()> now;
    };
    Scanner();
    explicit Scanner(Sources sources) : sources_(std::move(sources)) {}

    std::vector<Candidate> scan();

private:
    Sources sources_;
    std::mutex lock_;
    std::optional<std::pair<std::chrono::steady_clock::time_point, std::vector<Candidate>>> cache_;
};

std::vector<Candidate> scan();

// The process table by file name: the part of each process's name
// (platform::processNames) after its last "/", valid UTF-8 only.
std::map<std::uint32_t, std::string> process_names();

}  // namespace wrenfield::network_conflicts
