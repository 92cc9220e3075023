// What a peer's environment and its tracer say (peerInjected), and whether
// it made itself non-dumpable.
#include <sys/stat.h>
#include <string_view>

#include "platform/PeerChecks.h"

namespace platform::peerchecks {
namespace {

bool isPreloadVariable(std::string_view entry) {
    for (std::string_view name : {"LD_PRELOAD=", "LD_AUDIT=", "LD_LIBRARY_PATH="}) {
        if (entry.size() > name.size() && entry.substr(0, name.size()) == name) return true;
    }
    return false;
}

}  // namespace

std::optional<std::string_view> statusField(std::string_view status, std::string_view name) {
    for (auto line : splitLines(status)) {
        if (line.substr(0, name.size()) != name) continue;
        line.remove_prefix(name.size());
        while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
        return line;
    }
    return std::nullopt;
}

std::optional<SignatureFailure> tracedOrPreloaded(int folder) {
    if (folder < 0) return SignatureFailure::peerInjected;
    // A tracer may write any code into the process and run it.
    auto status = readProcFileAt(folder, "status", maximumStatusFile);
    if (!status) return SignatureFailure::peerInjected;
    auto tracer = statusField(*status, "TracerPid:");
    if (!tracer || *tracer != "0") return SignatureFailure::peerInjected;
    // The process may rewrite this; it only catches a preload that does not
    // hide. The mapped code (PeerMappedCode.cpp) is what the kernel keeps.
    auto environment = readProcFileAt(folder, "environ", maximumProcFile);
    if (!environment) return SignatureFailure::peerInjected;
    std::string_view rest(*environment);
    while (!rest.empty()) {
        auto end = rest.find('\0');
        if (isPreloadVariable(rest.substr(0, end))) return SignatureFailure::peerInjected;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return std::nullopt;
}

// Whether a process of `uid` marked itself non-dumpable: the kernel then
// gives its private /proc/<pid> entries (mem, environ, fd; not the folder) to
// root, which every process may see (the same for a checker of its own user,
// which can read no more of it). Root's own processes are root's either way,
// and only root may trace them.
bool markedNotDumpable(int folder, uid_t uid) {
    if (uid == 0) return true;
    struct stat info {};
    if (folder < 0 || ::fstatat(folder, "mem", &info, 0) != 0) return false;
    return info.st_uid == 0;
}

}  // namespace platform::peerchecks
