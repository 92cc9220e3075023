/*
 * Turns the running byte totals of host snapshots into the tray title with its two speeds.
 * Traffic::title keeps the last sample and the last rates between calls: a snapshot with another
 * revision is measured against that sample and then replaces it, while a repeated revision shows
 * the kept rates again. traffic::rate picks the unit for each speed, and fixed rounds it and
 * writes the digits.
 */
#include "desktop/app/Traffic.h"

#include <cfenv>
#include <cmath>
#include <cstdio>

namespace wrenfield {
namespace {

using nlohmann::json;

// Accepts whole, non-negative numbers only: a negative, a fraction, a string or a missing member
// all give none.
std::optional<std::uint64_t> counter(const json& snapshot, const char* name) {
    auto it = snapshot.find(name);
    if (it == snapshot.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

// Dumps the member as JSON text whatever its type, so a missing member and an explicit null give
// the same key part.
std::string member_text(const json& snapshot, const char* name) {
    auto it = snapshot.find(name);
    return it == snapshot.end() ? std::string("null") : it->dump();
}

bool is_true(const json& snapshot, const char* name) {
    auto it = snapshot.find(name);
    return it != snapshot.end() && it->is_boolean() && it->get<bool>();
}

// Rounds to one decimal (none below 1024) with ties to the even digit:
// the default rounding mode of nearbyint.
std::string fixed(double value, int decimals) {
    const double scale = decimals == 0 ? 1.0 : 10.0;
    // The rounding mode belongs to the thread, so the caller's mode is put back right after the
    // one call that needs ties to even.
    const int previous = std::fegetround();
    std::fesetround(FE_TONEAREST);
    const double rounded = std::nearbyint(value * scale);
    std::fesetround(previous);
    char text[64];
    if (decimals == 0) {
        std::snprintf(text, sizeof text, "%.0f", rounded);
    } else {
        // The integer digits and the one decimal, from the rounded tenths.
        const double whole = std::floor(rounded / 10.0);
        // 1.25 scales to 12.5, which rounds to the even 12; whole is 1 and tenth is 2, giving
        // "1.2".
        const int tenth = static_cast<int>(rounded - whole * 10.0);
        std::snprintf(text, sizeof text, "%.0f.%d", whole, tenth);
    }
    return text;
}

}  // namespace

std::optional<std::string> Traffic::title(const json& snapshot, Clock::time_point now) {
    if (!snapshot.is_object()) {
        sample_.reset();
        rates_.reset();
        return std::nullopt;
    }
    auto phase = snapshot.find("phase");
    if (phase == snapshot.end() || !phase->is_string() || phase->get_ref<const std::string&>() != "connected" ||
        !is_true(snapshot, "statisticsAvailable")) {
        // Leaving the connection drops the sample, so the next connected snapshot starts afresh.
        sample_.reset();
        rates_.reset();
        return std::nullopt;
    }
    const auto revision = counter(snapshot, "revision");
    const auto received = counter(snapshot, "receivedBytes");
    const auto sent = counter(snapshot, "sentBytes");
    // A malformed counter leaves sample and rates untouched, so one bad snapshot does not break
    // the measurement.
    if (!revision || !received || !sent) return std::nullopt;
    const std::string key = member_text(snapshot, "deviceID") + ":" + member_text(snapshot, "connectedSince");

    if (!sample_ || sample_->revision != *revision) {
        if (!sample_) {
            rates_.reset();
        } else {
            const auto elapsed = now > sample_->time ? now - sample_->time : Clock::duration::zero();
            const double dt = std::chrono::duration<double>(elapsed).count();
            // The totals must not have gone back: the unsigned subtractions below would wrap to
            // huge speeds.
            if (key == sample_->key && dt > 0 && dt <= std::chrono::duration<double>(traffic::window).count() &&
                *received >= sample_->received && *sent >= sample_->sent) {
                // 12,288 more bytes received over 2 s give 6,144 bytes per second, shown as "6.0
                // KB/s".
                rates_ = std::make_pair(static_cast<double>(*received - sample_->received) / dt,
                                        static_cast<double>(*sent - sample_->sent) / dt);
            } else {
                rates_.reset();
            }
        }
        sample_ = Sample{key, now, *revision, *received, *sent};
    }

    // Tested only after the sampling, so switching the display on can show speeds at once.
    if (!is_true(snapshot, "showTrafficSpeed")) return std::nullopt;
    if (!rates_) return std::string("↓ —  ↑ —");
    return "↓ " + traffic::rate(rates_->first) + "  ↑ " + traffic::rate(rates_->second);
}

namespace traffic {

std::string rate(double x) {
    if (!std::isfinite(x) || x < 0) x = 0;
    if (x < 1024) return fixed(x, 0) + " B/s";
    static constexpr const char* units[] = {"KB/s", "MB/s", "GB/s"};
    std::size_t unit = 0;
    x /= 1024;
    // 1,572,864 becomes 1,536 and then 1.5, shown as "1.5 MB/s"; the unit test stops the scaling
    // at the last unit.
    while (x >= 1024 && unit + 1 < std::size(units)) {
        x /= 1024;
        ++unit;
    }
    return fixed(x, 1) + " " + units[unit];
}

}  // namespace traffic
}  // namespace wrenfield
