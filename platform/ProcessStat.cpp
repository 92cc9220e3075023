#include "platform/ProcessStat.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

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
    const std::string_view all(text.data(), used);
    const auto close = all.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = all.substr(close + 1);
    // The fields after the name, separated by single spaces: the state is
    // field 3, the start time field 22.
    ProcessStat stat;
    for (int field = 3; field <= 22; ++field) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        const auto end = rest.find(' ');
        const std::string_view value = rest.substr(0, end);
        if (value.empty()) return std::nullopt;
        if (field == 3) stat.state = value.front();
        if (field == 22) {
            const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), stat.startTime);
            if (ec != std::errc() || ptr != value.data() + value.size()) return std::nullopt;
            return stat;
        }
        rest.remove_prefix(value.size());
    }
    return std::nullopt;
}

std::optional<std::uint64_t> processStartTime(pid_t pid) {
    const auto stat = processStat(pid);
    if (!stat || stat->state == 'Z' || stat->state == 'X') return std::nullopt;
    return stat->startTime;
}

}  // namespace platform
