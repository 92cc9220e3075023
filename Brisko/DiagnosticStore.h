#pragma once
// One process's log folder: bounded JSON-lines files that only the writing
// user can read. Used only on the diagnostic log's serial queue; nothing here
// is safe to call from two threads at once.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Brisko/DiagnosticRecord.h"
#include "Brisko/DiagnosticSnapshot.h"

namespace Brisko {

namespace DiagnosticLimits {
inline constexpr std::size_t maxEnvelopeBytes = 4095;
inline constexpr std::int64_t maxFileBytes = 1'048'576;
inline constexpr std::int64_t maxFileAgeMs = 86'400'000;
inline constexpr std::int64_t maxAgeMs = 604'800'000;
inline constexpr std::int64_t maxDirectoryBytes = 10'485'760;
inline constexpr std::size_t maxFiles = 64;
inline constexpr std::int64_t pruneIntervalMs = 600'000;
inline constexpr int pruneAppends = 100;
}  // namespace DiagnosticLimits

class DiagnosticStore {
public:
    struct Entry {
        std::string name;
        std::int64_t created = 0;
        std::int64_t size = 0;
    };

    // Opens nothing yet. A component other than "client" or "helper" is
    // stored as "unknown".
    DiagnosticStore(std::string directory, std::string_view component);
    ~DiagnosticStore();
    DiagnosticStore(const DiagnosticStore&) = delete;
    DiagnosticStore& operator=(const DiagnosticStore&) = delete;

    // True when the whole line was written.
    bool append(const DiagnosticRecord& record, DiagnosticClock::time_point now);

    // The log folder opened read-only, following no symbolic link at any
    // level and creating only its last component; the caller closes it.
    std::optional<int> openDirectory(bool create) const;
    // Log files in the folder, oldest first.
    std::vector<Entry> entries(int directoryFd) const;
    // Deletes what is too old or too much; true when the folder is within its
    // limits with reserve more bytes and, with newFile, one more file.
    bool prune(int directoryFd, std::int64_t nowMs, std::int64_t reserve, bool newFile);

    // The newest lines within window that fit into limit bytes.
    DiagnosticSnapshot snapshot(DiagnosticClock::time_point now, std::int64_t windowMs, std::int64_t limit) const;

    const std::string& directory() const { return directory_; }
    const std::string& component() const { return component_; }
    const std::string& session() const { return session_; }

private:
    struct ActiveFile {
        std::string name;
        std::int64_t created = 0;
        std::int64_t size = 0;
        int fd = -1;
        dev_t dirDev = 0;
        ino_t dirIno = 0;
    };

    void forgetActive();
    bool writeActive(const std::string& line);

    std::string directory_;
    std::string component_;
    std::string session_;
    std::int64_t startedMs_ = 0;  // boot-time clock, counts across sleep
    std::int64_t sequence_ = 0;
    std::optional<ActiveFile> active_;
    bool hasPruned_ = false;
    int appendsSincePrune_ = 0;
    std::int64_t lastPruneClockMs_ = 0;
};

// Milliseconds on a monotonic clock that keeps counting while the computer
// sleeps.
std::int64_t diagnosticUptimeMs();

}  // namespace Brisko
