#include "platform/SystemRoot.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace platform {
namespace {

void requireSafeAbsolute(std::string_view absolute) {
    std::filesystem::path path{std::string(absolute)};
    if (absolute.empty() || !path.is_absolute()) {
        throw std::invalid_argument("system path is not absolute: " + std::string(absolute));
    }
    for (const auto& part : path) {
        if (part == "..") throw std::invalid_argument("system path climbs with '..': " + std::string(absolute));
    }
    if (absolute.find('\0') != std::string_view::npos) throw std::invalid_argument("system path contains NUL");
}

#ifndef VELKO_RELEASE
std::filesystem::path rootFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return {};
    std::filesystem::path root(value);
    // A relative root would make every system path depend on the working folder.
    if (!root.is_absolute()) return {};
    return root;
}
#endif

}  // namespace

std::filesystem::path systemRoot() {
#ifdef VELKO_RELEASE
    return {};
#else
    return rootFromEnvironment("VELKO_SYSTEM_ROOT");
#endif
}

std::filesystem::path systemPath(std::string_view absolute) {
    requireSafeAbsolute(absolute);
    std::filesystem::path path{std::string(absolute)};
    auto root = systemRoot();
    if (root.empty()) return path;
    return root / path.relative_path();
}

std::filesystem::path toolPath(std::string_view absolute) {
    requireSafeAbsolute(absolute);
    std::filesystem::path path{std::string(absolute)};
#ifndef VELKO_RELEASE
    auto root = rootFromEnvironment("VELKO_TOOL_ROOT");
    if (!root.empty()) {
        auto candidate = root / path.relative_path();
        std::error_code error;
        if (std::filesystem::exists(candidate, error)) return candidate;
    }
#endif
    return path;
}

}  // namespace platform
