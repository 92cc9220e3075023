#pragma once
// The protection boot marker: one line in the helper's state folder that
// says whether protection was armed in the current boot session ("armed:"
// and the boot id) or whether the guard's boot gate was already released in
// it ("released:" and the boot id). At each daemon start it decides, with the
// current boot id, what the boot recovery does.
//
// No operation throws. A marker that is missing, a link, not a regular file,
// over 256 bytes, not UTF-8 or empty counts as absent; a failed write changes
// nothing and is not reported. Writes are atomic (a reader sees the old line
// or the new one) and leave the file 0600. No lock: callers are the engine
// start and the boot recovery, and the marker itself keeps no state.
#include <filesystem>
#include <optional>
#include <string>

namespace SentrelKit {

class ProtectionBootMarker {
public:
    enum class StartupAction { none, alreadyReleased, releaseStale, releaseOnce };

    static constexpr std::size_t maximumSize = 256;

    // The daemon passes HelperPaths::state() / "protection-boot-session".
    explicit ProtectionBootMarker(std::filesystem::path path) : path_(std::move(path)) {}

    // Write "armed:" or "released:", the id and a newline; nothing for an
    // absent or empty id.
    void markArmed(const std::optional<std::string>& bootID) const;
    void markReleased(const std::optional<std::string>& bootID) const;

    // createdRuntime: this start created the run folder, as the first start
    // after a boot does. Comparisons are exact and case-sensitive.
    StartupAction startupAction(bool createdRuntime, const std::optional<std::string>& currentBootID) const;

    const std::filesystem::path& path() const { return path_; }

private:
    std::optional<std::string> readValue() const;
    void writeValue(const std::string& text) const;

    std::filesystem::path path_;
};

}  // namespace SentrelKit
