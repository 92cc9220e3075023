#pragma once
// The floor of a peer check, for the benchmarks that set the product's checks
// beside it: every fact the product's check reads of a connection's peer,
// each read once, the cheapest way, with the signature remembered per
// executable file (the file's identity and its signature file's against ones
// known before). Not a check the product could use: it trusts a list of
// remembered files it is handed and stops at the first fact that fails.
// Header-only; every function is thread-safe and never throws but for
// allocation.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/CodeSignature.h"
#include "platform/UniqueFd.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace platform::benchmarks {

// A file as the remembered verification knows it.
struct FileIdentity {
    std::uint64_t device = 0, inode = 0;
    std::int64_t size = 0, modified = 0, changed = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

inline FileIdentity identityOf(const struct stat& status) {
    return {status.st_dev, status.st_ino, status.st_size,
            std::int64_t{status.st_mtim.tv_sec} * 1'000'000'000 + status.st_mtim.tv_nsec,
            std::int64_t{status.st_ctim.tv_sec} * 1'000'000'000 + status.st_ctim.tv_nsec};
}

// The identities of `file` and of its signature file, as a remembered
// verification holds them (in that order).
inline std::vector<FileIdentity> rememberedFor(const std::string& file) {
    std::vector<FileIdentity> identities;
    for (const auto& path : {std::filesystem::path(file), signatureFileFor(file, CodeKind::file)}) {
        struct stat status {};
        if (::stat(path.c_str(), &status) != 0) return {};
        identities.push_back(identityOf(status));
    }
    return identities;
}

inline std::string readAt(int folder, const char* name) {
    std::string text;
    UniqueFd file(::openat(folder, name, O_RDONLY | O_CLOEXEC));
    if (!file) return text;
    char buffer[8192];
    for (ssize_t got; (got = ::read(file.get(), buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    return text;
}

// Every fact the product's check reads of the peer on `fd`, each once: the
// kernel's credentials and handle, the namespaces, the tracer, the
// environment, the executable mappings with their files and page maps, the
// executable and its signature file against the remembered ones, the
// holders of the peer's end in its table and its children, and that it
// still runs.
inline bool floorFacts(int fd, const std::vector<FileIdentity>& remembered) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.pid <= 1) return false;
    int raw = -1;
    length = sizeof raw;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &raw, &length) != 0) return false;
    UniqueFd pidfd(raw);
    const std::string path = "/proc/" + std::to_string(credentials.pid);
    UniqueFd process(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!process) return false;
    static const auto own = [] {
        struct stat user {
        }, pid{};
        ::stat("/proc/self/ns/user", &user);
        ::stat("/proc/self/ns/pid", &pid);
        return std::pair{user.st_ino, pid.st_ino};
    }();
    struct stat user {
    }, pid{};
    if (::fstatat(process.get(), "ns/user", &user, 0) != 0 || ::fstatat(process.get(), "ns/pid", &pid, 0) != 0 ||
        std::pair{user.st_ino, pid.st_ino} != own)
        return false;
    const std::string status = readAt(process.get(), "status");
    const auto tracer = status.find("TracerPid:\t");
    if (tracer == std::string::npos || status[tracer + 11] != '0') return false;
    const std::string environment = readAt(process.get(), "environ");
    if (environment.find("LD_PRELOAD=") != std::string::npos) return false;
    // Executable mappings: a file each, root's, and their pages the file's.
    char exe[4096];
    const ssize_t exeLength = ::readlinkat(process.get(), "exe", exe, sizeof exe - 1);
    if (exeLength <= 0) return false;
    const std::string executable(exe, static_cast<std::size_t>(exeLength));
    const std::string maps = readAt(process.get(), "maps");
    UniqueFd pages(::openat(process.get(), "pagemap", O_RDONLY | O_CLOEXEC));
    std::vector<std::string> seen;
    std::size_t at = 0;
    while (at < maps.size()) {
        const auto end = std::min(maps.find('\n', at), maps.size());
        const std::string_view line(maps.data() + at, end - at);
        at = end + 1;
        unsigned long low = 0, high = 0;
        char permissions[5] = {};
        if (std::sscanf(std::string(line).c_str(), "%lx-%lx %4s", &low, &high, permissions) != 3 ||
            permissions[2] != 'x')
            continue;
        const auto slash = line.find('/');
        if (slash == std::string_view::npos) {
            if (line.find("[vdso]") == std::string_view::npos && line.find("[vsyscall]") == std::string_view::npos)
                return false;
            continue;
        }
        const std::string file(line.substr(slash));
        if (std::find(seen.begin(), seen.end(), file) == seen.end()) {
            struct stat mapped {};
            if (::stat(file.c_str(), &mapped) != 0 || (file != executable && mapped.st_uid != 0)) return false;
            seen.push_back(file);
        }
        std::vector<std::uint64_t> entries((high - low) / 4096);
        const auto bytes = static_cast<ssize_t>(entries.size() * sizeof(std::uint64_t));
        if (::pread(pages.get(), entries.data(), static_cast<std::size_t>(bytes),
                    static_cast<off_t>(low / 4096 * sizeof(std::uint64_t))) != bytes)
            return false;
        // A present page that is anonymous (exclusive, not the file's) is
        // not the file's own.
        for (auto entry : entries) {
            if ((entry >> 63 & 1) != 0 && (entry >> 61 & 1) == 0) return false;
        }
    }
    struct stat running {};
    if (::fstatat(process.get(), "exe", &running, 0) != 0) return false;
    struct stat signature {};
    if (::stat(signatureFileFor(executable, CodeKind::file).c_str(), &signature) != 0) return false;
    bool known = false;
    for (std::size_t i = 0; i + 1 < remembered.size(); i += 2)
        known = known || (remembered[i] == identityOf(running) && remembered[i + 1] == identityOf(signature));
    if (!known) return false;
    // The peer's end: in its table, a copy of each socket descriptor, the one
    // whose other end is this process's, closing on exec.
    UniqueFd table(::openat(process.get(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* listing = table ? ::fdopendir(table.release()) : nullptr;
    if (listing == nullptr) return false;
    int holders = 0;
    while (const dirent* entry = ::readdir(listing)) {
        if (entry->d_name[0] == '.') continue;
        char target[64];
        const std::string name = std::string("fd/") + entry->d_name;
        const ssize_t got = ::readlinkat(process.get(), name.c_str(), target, sizeof target);
        if (got < 8 || std::string_view(target, 7) != "socket:") continue;
        UniqueFd copy(static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd.get(), std::atoi(entry->d_name), 0)));
        ucred other{};
        length = sizeof other;
        if (!copy || ::getsockopt(copy.get(), SOL_SOCKET, SO_PEERCRED, &other, &length) != 0 || other.pid != ::getpid())
            continue;
        ++holders;
        const std::string info = readAt(process.get(), (std::string("fdinfo/") + entry->d_name).c_str());
        const auto flags = info.find("flags:\t");
        if (flags == std::string::npos || (std::stoul(info.substr(flags + 7), nullptr, 8) & O_CLOEXEC) == 0) {
            ::closedir(listing);
            return false;
        }
    }
    ::closedir(listing);
    // None yet is a service's end still in its listening queue.
    if (holders > 1) return false;
    // Its children, thread by thread.
    UniqueFd tasks(::openat(process.get(), "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* threads = tasks ? ::fdopendir(tasks.release()) : nullptr;
    if (threads == nullptr) return false;
    bool childless = true;
    while (const dirent* entry = ::readdir(threads)) {
        if (entry->d_name[0] == '.') continue;
        childless =
            childless && readAt(process.get(), (std::string("task/") + entry->d_name + "/children").c_str()).empty();
    }
    ::closedir(threads);
    return childless && ::syscall(SYS_pidfd_send_signal, pidfd.get(), 0, nullptr, 0) == 0;
}

}  // namespace platform::benchmarks
