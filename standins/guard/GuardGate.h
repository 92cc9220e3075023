#pragma once
// The guard's gate, enforced: the kill switch as nftables rules in the table
// `inet velko_guard`, which nothing else touches (platform/Nftables.h).
//
// While the content filter of session protection is on (the host's saved
// filter configuration, enabled, naming the guard's packet provider) and the
// gate is closed, every packet on the physical interface is dropped, in and
// out and forwarded, except:
//   - the tunnel transport: the prepared protocol to the server's address and
//     port (from the engine's own ports once the helper named them), and the
//     server's answers;
//   - the flows the split-flow broker was granted, each both ways;
//   - IPv6 neighbour discovery, without which the interface cannot reach the
//     server at all.
// Other interfaces (loopback, the captured tunnel interface) are not the
// gate's: what goes through the tunnel passes. The tunnel's own rule counts
// what it carried.
//
// Life of the gate:
//   prepare     closes it for the physical interface and starts a session
//   capture     opens the tunnel interface the engine carries the tunnel on
//   closeGate   the engine stopped: the session's exceptions go, the gate
//               stays closed (traffic stays blocked) until released
//   release     (releaseBootGate) opens a gate that no session holds
//   filter off  (the user restored the internet or turned protection off)
//               opens the gate and ends the session
// The gate is kept in a state file (0600, written atomically), and the table
// stays in the kernel when the guard ends, so stopping or killing the guard
// lets nothing through. A guard that starts finds its gate again: from the
// same boot as it was, from an earlier boot without the session (whose tunnel
// is gone), closed until released.
//
// Every answer is what nft did: a change whose table did not load answers
// false, and the gate in memory then still says what the kernel holds.
// Thread safety: every operation takes the gate's lock, nft runs included.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velko_guard {

inline constexpr std::string_view tableName = "velko_guard";

class GuardGate {
public:
    struct Flow {
        std::uint8_t proto = 6;
        std::uint16_t local = 0;
        std::string peer;  // IPv4, dotted
        std::uint16_t port = 0;
    };
    struct Session {
        std::string endpoint;  // the server's address, numeric
        std::uint16_t port = 0;
        std::uint8_t proto = 17;
        std::set<std::uint16_t> ports;
        std::optional<std::string> tunnel;
        std::map<std::string, Flow> grants;  // by flow id
    };

    // Reads the state file and re-imposes what it holds.
    GuardGate(std::filesystem::path stateFile, std::string bootID);

    bool prepare(std::uint32_t interfaceIndex, const std::vector<std::uint8_t>& endpoint, std::uint16_t port,
                 std::uint8_t proto);
    bool transportPorts(const std::vector<std::uint16_t>& ports);
    bool capture(std::uint32_t interfaceIndex);
    bool healthy();
    bool closeGate();
    bool grant(const std::string& flow, std::uint8_t proto, std::uint16_t local, std::uint32_t peer,
               std::uint16_t port);
    void revoke(const std::string& flow);
    bool releaseBootGate();
    // Opens the gate once the content filter is off; run it now and then.
    void followFilter();

    // At most this many granted flows at once.
    static constexpr std::size_t maxGrants = 1024;

    // The table's body for a gate (for the tests of the rule text).
    static std::string rules(const std::string& interface, const std::optional<Session>& session);
    // Whether the host's saved filter configuration is on and the guard's.
    static bool filterOn();

private:
    bool apply(std::optional<std::string> interface, bool closed, std::optional<Session> session);
    void save() const;

    std::mutex lock_;
    std::filesystem::path stateFile_;
    std::string bootID_;
    std::optional<std::string> interface_;
    bool closed_ = false;
    std::optional<Session> session_;
};

}  // namespace velko_guard
