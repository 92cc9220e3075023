#pragma once
// The traffic-speed title of the tray item: two consecutive connected
// snapshots of the same connection, at most 6 s apart, turn the host's
// running byte totals into download and upload speeds.
//
// Thread safety: none of its own; the tray keeps the sampler under a lock.
// Failure: missing or malformed members give no title, or the placeholder
// "↓ —  ↑ —"; nothing throws.
// Limits: GB/s is the largest unit.
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

namespace wrenfield {

class Traffic {
public:
    using Clock = std::chrono::steady_clock;

    // Updates the sampler from one snapshot taken at `now` and answers the
    // title; none removes it.
    std::optional<std::string> title(const nlohmann::json& snapshot, Clock::time_point now);

    struct Sample {
        std::string key;
        Clock::time_point time;
        std::uint64_t revision = 0;
        std::uint64_t received = 0;
        std::uint64_t sent = 0;
    };

    const std::optional<std::pair<double, double>>& rates() const { return rates_; }

private:
    std::optional<std::pair<double, double>> rates_;
    std::optional<Sample> sample_;
};

namespace traffic {

inline constexpr std::chrono::seconds window{6};

// One speed: "512 B/s", "1.5 KB/s", "4.8 MB/s"; one decimal from KB/s up,
// rounded to the nearest digit with ties to the even one.
std::string rate(double bytes_per_second);

}  // namespace traffic
}  // namespace wrenfield
