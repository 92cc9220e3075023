#pragma once
// A process's state and start time as /proc/PID/stat gives them to anyone,
// whoever's the process is. The start time (clock ticks after boot) with the
// pid names one process for its whole life: a reused pid has another.
//
// Thread-safe (reads /proc only); never throws. Depends on nothing beyond
// the C library, so a tool that must stay small may link it.
#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace platform {

struct ProcessStat {
    char state = '?';  // 'R', 'S', ... 'Z' for a zombie, 'X' for a dead one
    std::uint64_t startTime = 0;
};

// None when the process is gone or its stat cannot be read.
std::optional<ProcessStat> processStat(pid_t pid);

// The start time of a live process; none for one that is gone or a zombie.
std::optional<std::uint64_t> processStartTime(pid_t pid);

}  // namespace platform
