#pragma once
// Software that may be in the way when the tunnel failed for DNS or routing
// reasons: known VPN, proxy and DNS clients that are running, and any
// process with a socket on port 53 as lsof reports it. At most six
// candidates, DNS listeners first, then by name and process id. The
// product's own processes (this app, the routing engine, the Windows
// service's name) are never named.
//
// A user's lsof sees only the user's own sockets, but the kernel's socket
// tables (/proc/net/udp, udp6, tcp and tcp6) show anyone every socket of
// the network namespace with its owner: a port-53 listener of root's is
// found there whatever its process is called. Its process is named where
// this user may read the process's descriptors; where not, the candidate
// names the socket's address ("0.0.0.0:53", "[::1]:53") with its owner's
// user name as the process, and pid 0 (unknown). Not listeners of anyone
// else: systemd-resolved's stub (127.0.0.53 and 127.0.0.54), which is the
// system's own resolver that the tunnel's DNS goes through, and the
// tunnel's DNS addresses, which are the product's own.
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

// A socket bound to port 53 as the kernel's socket tables show it: UDP
// bound to the port, TCP listening on it.
struct PortListener {
    std::string address;  // "192.0.2.1:53", "[2001:db8::1]:53"
    std::uint32_t uid = 0;
    std::uint64_t inode = 0;
    std::optional<std::uint32_t> pid;  // when this user may read whose it is
    std::string owner;                 // the owner's user name, else "uid N"
    bool operator==(const PortListener&) const = default;
};

// The candidates among PROCESSES (pid to executable file name), with
// LISTENERS the processes that hold a port-53 socket, UNOWNED the port-53
// sockets whose process is unknown and OWN this process.
std::vector<Candidate> candidates(const std::map<std::uint32_t, std::string>& processes,
                                  const std::set<std::uint32_t>& listeners, std::uint32_t own,
                                  const std::vector<PortListener>& unowned = {});

// The pids that lsof's "-Fpn" output names with a local address on port 53.
std::set<std::uint32_t> parse_listeners(std::string_view output);

// The port-53 listeners of one socket table's text (/proc/net/tcp, tcp6,
// udp or udp6): pid and owner left empty. Malformed lines are skipped.
std::vector<PortListener> parse_socket_table(std::string_view text, bool tcp);

namespace platform {
// Runs lsof (Debian's /usr/bin/lsof, through the tool path) for UDP and TCP
// port 53; the empty set when it cannot run.
std::set<std::uint32_t> dns_listeners();
// The port-53 listeners of this network namespace's four socket tables,
// each with its owner's name and, where this user may read the owning
// process's descriptors, its pid. Empty when the tables cannot be read.
std::vector<PortListener> port_listeners();
}  // namespace platform

// The cached scan. The process table, the listener lookup and the clock are
// parameters so a test can hold them; the process-wide one uses the system.
class Scanner {
public:
    struct Sources {
        std::function<std::map<std::uint32_t, std::string>()> processes;
        std::function<std::set<std::uint32_t>()> listeners;
        std::function<std::chrono::steady_clock::time_point()> now;
        // None: only what lsof found counts.
        std::function<std::vector<PortListener>()> sockets;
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
