#pragma once
// The routing engine as the helper's child process: spawned by absolute path
// with the fixed argument vector "run -c stdin" and an exact, minimal
// environment; the configuration document goes in on standard input followed
// by end of file; standard output is the null device; standard error becomes
// classified diagnostic records (never the engine's text) through one reader
// thread per engine; stop() sends SIGTERM and, 2 s later, SIGKILL.
//
// Thread safety: every member may be called from any thread. The pid (and
// the process descriptor taken at the spawn) sits behind a mutex held only
// to read or write it, never across a system call or a sleep, so each step
// re-reads it and a pid of 0 ends the step.
//
// Failures: start() throws HelperFailureException `busy` while an engine is
// recorded (also one that ended but was not reaped) or for a document of
// 65,536 bytes or more, `setupRequired` when the engine's temporary folder
// fails its trusted-path test, and `serviceUnavailable` for every other
// failure; each failure path closes every descriptor it opened. stop() and
// isRunning() never fail: their outcome shows only in the records.
//
// Limits: one engine at a time; the document is written within 2 s; a stop
// blocks its caller about 2 s at most before the final SIGKILL wait.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Brisko/DiagnosticRecord.h"
#include "platform/UniqueFd.h"

namespace SentrelKit {

class RoutingProcess {
public:
    // Called from the caller's and the reader's threads.
    using Recorder = std::function<void(Brisko::DiagnosticEvent, const Brisko::DiagnosticFields&)>;

    // temporaryFolder: the engine's TMPDIR, a folder the helper's user owns
    // with mode 0700 (made when missing, checked before every spawn). Empty
    // recorder: the process's DiagnosticLog.
    explicit RoutingProcess(std::string temporaryFolder, Recorder recorder = {});
    // Stops a running engine.
    ~RoutingProcess();
    RoutingProcess(const RoutingProcess&) = delete;
    RoutingProcess& operator=(const RoutingProcess&) = delete;

    // binary: the engine's absolute path; clock: the handshake clock file;
    // seed: passed on only within 1...4,102,444,800; splitGuard: the broker's
    // settings when protection runs one.
    void start(const std::string& binary, const std::string& configuration, const std::string& clock,
               std::optional<std::int64_t> seed, const std::optional<std::string>& splitGuard);
    void stop();
    bool isRunning();
    // The recorded engine's pid, or 0.
    pid_t pid() const;
    // A descriptor of the caller's own that turns readable once the
    // recorded engine has ended: a copy of the process descriptor taken
    // while the child could not yet have been reaped, so it never names a
    // later process with the same pid. Invalid when no engine is recorded
    // or the kernel gives no process descriptors.
    platform::UniqueFd exitDescriptor() const;

    // The exact environment of an engine, in order.
    static std::vector<std::string> environment(const std::string& temporaryFolder, const std::string& clock,
                                                std::optional<std::int64_t> seed,
                                                const std::optional<std::string>& splitGuard);

private:
    void record(Brisko::DiagnosticEvent event, std::optional<std::int64_t> value,
                std::optional<std::string_view> code = std::nullopt);
    void setPid(pid_t pid, std::shared_ptr<const platform::UniqueFd> handle = nullptr);
    void writeConfiguration(int fd, const std::string& configuration);
    void checkTemporaryFolder();

    std::string temporaryFolder_;
    Recorder recorder_;
    mutable std::mutex pidLock_;
    pid_t pid_ = 0;
    std::shared_ptr<const platform::UniqueFd> handle_;
};

}  // namespace SentrelKit
