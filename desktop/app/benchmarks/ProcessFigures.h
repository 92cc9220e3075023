#pragma once
// What the app's benchmarks read of a running program from /proc: its
// process tree with names, and each thread's context switches, the
// wake-ups they count. Plain reads, for the benchmarks only; a process or
// thread that ends while it is read is left out.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace wrenfield::benchmarks {

namespace fs = std::filesystem;

struct Process {
    std::string name;
    pid_t parent = 0;
};

inline std::optional<Process> readProcess(const fs::path& folder) {
    std::ifstream status(folder / "status");
    if (!status) return std::nullopt;
    Process process;
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Name:", 0) == 0) process.name = line.substr(line.find_first_not_of(" \t", 5));
        if (line.rfind("PPid:", 0) == 0) process.parent = static_cast<pid_t>(std::stol(line.substr(5)));
    }
    return process;
}

// A process and every process under it, with their names.
inline std::map<pid_t, std::string> processTree(pid_t root) {
    std::map<pid_t, Process> all;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (auto process = readProcess(entry.path())) all[static_cast<pid_t>(std::stol(name))] = *process;
    }
    std::map<pid_t, std::string> tree;
    if (all.contains(root)) tree[root] = all[root].name;
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, process] : all) {
            if (!tree.contains(pid) && tree.contains(process.parent)) {
                tree[pid] = process.name;
                grew = true;
            }
        }
    }
    return tree;
}

// A thread's name without its blanks and its number, if it has one after a
// dash or a colon, so that numbered workers share one figure.
inline std::string sharedName(std::string name) {
    name.erase(0, name.find_first_not_of(" \t"));
    const auto digits = name.find_last_not_of("0123456789");
    if (digits != std::string::npos && digits + 1 < name.size() && (name[digits] == '-' || name[digits] == ':'))
        name.erase(digits);
    return name;
}

// The switches so far of each thread of a process, by thread id, with the
// thread's name ("main" for the process's own).
inline std::map<std::string, std::pair<std::string, std::uint64_t>> threadSwitches(pid_t pid) {
    std::map<std::string, std::pair<std::string, std::uint64_t>> threads;
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream status(task.path() / "status");
        std::string line;
        auto& [name, total] = threads[task.path().filename()];
        while (std::getline(status, line)) {
            if (line.rfind("Name:", 0) == 0) name = sharedName(line.substr(5));
            for (std::string_view key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
                if (line.rfind(key, 0) == 0) total += std::stoull(line.substr(key.size()));
            }
        }
        if (task.path().filename() == std::to_string(pid)) name = "main";
    }
    return threads;
}

}  // namespace wrenfield::benchmarks
