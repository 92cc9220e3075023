#include "platform/ProcessTable.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <memory>

namespace platform {
namespace {

struct DirClose {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

std::vector<std::pair<pid_t, std::string>> processExecutables(std::size_t limit) {
    std::vector<std::pair<pid_t, std::string>> out;
    std::unique_ptr<DIR, DirClose> proc(::opendir("/proc"));
    if (!proc) return out;
    std::size_t seen = 0;
    while (dirent* entry = ::readdir(proc.get())) {
        std::string_view name = entry->d_name;
        pid_t pid = 0;
        auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (error != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
        if (seen++ >= limit) break;
        char path[4096];
        std::string link = "/proc/" + std::string(name) + "/exe";
        ssize_t length = ::readlink(link.c_str(), path, sizeof path);
        if (length <= 0) continue;
        out.emplace_back(pid, std::string(path, static_cast<std::size_t>(length)));
    }
    return out;
}

}  // namespace platform
