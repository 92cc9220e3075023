#pragma once
// The release description that the signed update feed carries, the rules a
// manifest must meet before anything trusts it, release versions and their
// order, the error vocabulary of updates and the helper's progress report.
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace Brisko {

enum class UpdateFailure { updateUnavailable, updateInvalid, updateFailed, updateRolledBack, updateNeedsSpace };

std::string_view toString(UpdateFailure failure);
std::optional<UpdateFailure> updateFailureFromString(std::string_view text);

// An update check or transfer refused with one of the wire codes.
class UpdateError : public std::runtime_error {
public:
    UpdateError(UpdateFailure failure, const std::string& detail)
        : std::runtime_error(std::string(toString(failure)) + ": " + detail), failure_(failure) {}
    UpdateFailure failure() const { return failure_; }

private:
    UpdateFailure failure_;
};

// major.minor.patch, each 0 to 999,999 with no leading zero.
class ReleaseVersion {
public:
    // Throws UpdateError(updateInvalid) for any other text.
    explicit ReleaseVersion(std::string_view text);
    const std::array<std::int64_t, 3>& parts() const { return parts_; }
    auto operator<=>(const ReleaseVersion&) const = default;

private:
    std::array<std::int64_t, 3> parts_{};
};

using UpdateClock = std::chrono::system_clock;

struct UpdateManifest {
    std::string version;
    std::string minimumVersion;
    std::string platform;
    std::string url;
    std::int64_t size = 0;
    std::string sha256;
    std::int64_t publishedAt = 0;
    std::int64_t expiresAt = 0;
    std::map<std::string, std::string> notes;

    bool operator==(const UpdateManifest&) const = default;

    // Every rule a manifest must meet; throws UpdateError(updateInvalid).
    // Archive addresses must lie under UpdateTrust::downloadPrefix().
    void validate(UpdateClock::time_point now) const;
    void validate(UpdateClock::time_point now, std::string_view downloadPrefix) const;
    // Whether the manifest's version is above the running one.
    bool isNewer(std::string_view running) const;
    // Whether the running release is below the minimum version.
    bool isRequired(std::string_view running) const;
};

// Strict: all nine members, of their types, none null; others are ignored.
void to_json(nlohmann::json& json, const UpdateManifest& manifest);
void from_json(const nlohmann::json& json, UpdateManifest& manifest);

struct UpdateProgress {
    enum class Phase { downloading, verifying, ready, installing, complete, failed, rolledBack };

    Phase phase = Phase::downloading;
    std::string version;
    int percent = 0;
    std::optional<std::string> error;

    bool operator==(const UpdateProgress&) const = default;
};

std::string_view toString(UpdateProgress::Phase phase);
std::optional<UpdateProgress::Phase> updatePhaseFromString(std::string_view text);
void to_json(nlohmann::json& json, const UpdateProgress& progress);
void from_json(const nlohmann::json& json, UpdateProgress& progress);

}  // namespace Brisko
