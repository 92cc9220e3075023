#include "platform/ProcessStat.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>

#include "platform/UniqueFd.h"

namespace platform {

// The command name in parentheses may hold any byte, so the fields are read
// after its last ')'. Read with plain read(2): a process reaped between the
// open and the read fails it with ESRCH, which a file stream would throw
// from its buffer.
std::optional<ProcessStat> processStat(pid_t pid) {
    const UniqueFd fd(::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string text(4096, '\0');
    std::size_t used = 0;
    while (used < text.size()) {
        const ssize_t got = ::read(fd.get(), text.data() + used, text.size() - used);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        used += static_cast<std::size_t>(got);
    }
    text.resize(used);
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    ProcessStat stat;
    fields >> stat.state;
    // Fields 4 to 21 come before the start time (field 22).
    std::string skipped;
    for (int field = 4; field <= 21; ++field) fields >> skipped;
    if (!(fields >> stat.startTime)) return std::nullopt;
    return stat;
}

std::optional<std::uint64_t> processStartTime(pid_t pid) {
    const auto stat = processStat(pid);
    if (!stat || stat->state == 'Z' || stat->state == 'X') return std::nullopt;
    return stat->startTime;
}

}  // namespace platform
