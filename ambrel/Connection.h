#pragma once
// A planner for connection attempts: it orders candidate paths (one endpoint
// of a server group through one tunnel adapter), hands them out one at a
// time, learns from failures what to skip, and prefers paths that succeeded
// recently. Nothing in the interface of the C functions reaches it.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace ambrel::connection {

// In their declaration order, which is also the last tie-break.
enum class Adapter : std::uint8_t {
    singBox,      // "sing-box"
    wireguardGo,  // "wireguard-go-20210424"
    wireguardNt,  // "wireguard-nt"
    vless,        // the VLESS transport; no WireGuard back-end
};

// The WireGuard back-end name of an adapter; nothing for VLESS.
std::optional<std::string_view> backendName(Adapter adapter) noexcept;
// Lower goes first: wireguard-nt, sing-box, wireguard-go, VLESS.
int preferenceRank(Adapter adapter) noexcept;

struct Path {
    std::string name;  // the server group
    std::string endpoint;
    Adapter adapter = Adapter::singBox;
    std::uint64_t rank = 0;  // lower goes first
    bool preferred = false;
    std::uint8_t generation = 0;  // only a group's newest generation takes part

    bool operator==(const Path&) const = default;
};

struct Success {
    std::string name;
    std::string endpoint;
    Adapter adapter = Adapter::singBox;
    std::uint64_t at = 0;  // seconds since 1970

    bool operator==(const Success&) const = default;
};

enum class SelectionError { vlessUnavailable, invalidConfiguration };
std::string_view toString(SelectionError error) noexcept;

// The adapters a protocol mode ("auto", "wireguard", "vless") allows.
std::variant<std::vector<Adapter>, SelectionError> selectAdapters(std::string_view mode,
                                                                  const std::vector<Adapter>& adapters,
                                                                  bool vlessAvailable);

// The adapters a WireGuard back-end name stands for; nothing for an unknown name.
std::optional<std::vector<Adapter>> windowsWireguardBackends(std::string_view backend);

// Why an attempt failed, and so what the plan skips from then on.
enum class Failure : std::uint8_t {
    cancelled,             // the attempt was called off: stop
    unauthorized,          // the service refused the credentials: stop
    invalidConfiguration,  // the configuration cannot work on any path: stop
    fatal,                 // nothing else would fare better: stop
    adapterFailed,         // skip every later path with this adapter
    endpointFailed,        // skip every later path to this endpoint
    transient,             // just try the next path
};

inline constexpr std::uint64_t planLifetimeSeconds = 240;
inline constexpr std::size_t attemptsPerPlan = 8;
inline constexpr std::uint64_t successMemorySeconds = 604'800;
inline constexpr std::size_t rememberedSuccesses = 16;

class Plan {
public:
    Plan(std::vector<Path> paths, const std::vector<Success>& successes, std::uint64_t now);

    // The next path to try, or nothing once the plan is stopped, past its
    // deadline, out of attempts or out of paths.
    std::optional<Path> next(std::uint64_t now);
    void failed(const Path& path, Failure failure);
    // Whether some path with the adapter could still be handed out,
    // whatever the deadline.
    bool hasRemaining(Adapter adapter) const;

    const std::vector<Path>& paths() const { return paths_; }
    std::uint64_t deadline() const { return deadline_; }
    bool stopped() const { return stopped_; }

private:
    using Key = std::tuple<std::string, std::string, Adapter>;
    bool qualifies(const Path& path) const;

    std::vector<Path> paths_;
    std::set<Key> tried_;
    std::set<Adapter> failedAdapters_;
    std::set<std::string> failedEndpoints_;
    std::uint64_t deadline_ = 0;
    bool stopped_ = false;
};

// Records a success at `now`: the list keeps the newest 16 that still count.
void remember(std::vector<Success>& successes, const Path& path, std::uint64_t now);

// JSON forms: adapters by their back-end name, VLESS as "vless".
void to_json(nlohmann::json& out, Adapter adapter);
void from_json(const nlohmann::json& in, Adapter& adapter);
void to_json(nlohmann::json& out, const Path& path);
void from_json(const nlohmann::json& in, Path& path);
void to_json(nlohmann::json& out, const Success& success);
void from_json(const nlohmann::json& in, Success& success);

}  // namespace ambrel::connection
