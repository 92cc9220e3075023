/*
 * Checks absolute system paths and places them under a development root: systemPath whenever one
 * is set, toolPath only when the tool exists there.
 */
#include "platform/SystemRoot.h"

#include <stdexcept>
#include <string>

#include "platform/DevelopmentSettings.h"

namespace platform {
namespace {

void requireSafeAbsolute(std::string_view absolute) {
    std::filesystem::path path{std::string(absolute)};
    if (absolute.empty() || !path.is_absolute()) {
        throw std::invalid_argument("system path is not absolute: " + std::string(absolute));
    }
    // Whole components are compared, so "/a/..b" passes and "/a/../b" is refused.
    for (const auto& part : path) {
        if (part == "..") throw std::invalid_argument("system path climbs with '..': " + std::string(absolute));
    }
    if (absolute.find('\0') != std::string_view::npos) throw std::invalid_argument("system path contains NUL");
}

}  // namespace

std::filesystem::path systemRoot() {
    auto root = developmentSetting(DevelopmentSetting::systemRoot);
    return root ? std::filesystem::path(*root) : std::filesystem::path();
}

std::filesystem::path systemPath(std::string_view absolute) {
    requireSafeAbsolute(absolute);
    std::filesystem::path path{std::string(absolute)};
    auto root = systemRoot();
    if (root.empty()) return path;
    // relative_path() drops the leading slash; joining an absolute path would discard the root.
    // With root /tmp/box, /var/run becomes /tmp/box/var/run.
    return root / path.relative_path();
}

std::filesystem::path toolPath(std::string_view absolute) {
    requireSafeAbsolute(absolute);
    std::filesystem::path path{std::string(absolute)};
    if (auto root = developmentSetting(DevelopmentSetting::toolRoot)) {
        auto candidate = std::filesystem::path(*root) / path.relative_path();
        std::error_code error;
        // The error_code overload does not throw on a failed lookup: it counts as absent and the
        // real path is used.
        if (std::filesystem::exists(candidate, error)) return candidate;
    }
    return path;
}

}  // namespace platform
