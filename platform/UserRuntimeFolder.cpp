/*
 * Builds the per-user folder path under a base, which a development setting can replace, and
 * returns it only if both its ancestors and the folder itself pass their checks.
 */
#include "platform/UserRuntimeFolder.h"

#include <string>

#include "platform/DevelopmentSettings.h"
#include "platform/SecurePath.h"

namespace platform {

std::filesystem::path runtimeBase() {
    if (auto base = developmentSetting(DevelopmentSetting::runtimeBase)) return std::filesystem::path(*base);
    return std::filesystem::path(logindRuntimeBase);
}

std::optional<std::filesystem::path> userRuntimeFolder(uid_t user, const std::filesystem::path& base) {
    if (!base.is_absolute()) return std::nullopt;
    const std::filesystem::path folder = base.lexically_normal() / std::to_string(user);
    // Both checks yield a value when they object, so a true result means refusal. For base
    // "/run/user" and user 1000, this one covers "/run/user" and the next "/run/user/1000".
    if (checkAncestorFolder(folder.parent_path(), user)) return std::nullopt;
    const PathRequirement logind{.type = PathType::directory, .owner = user, .exactMode = 0700};
    if (checkSecurePath(folder, logind)) return std::nullopt;
    return folder;
}

}  // namespace platform
