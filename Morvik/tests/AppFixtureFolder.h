#pragma once
// A fresh folder for app bundles that the routing rules must take. The rules
// refuse every app inside the system's own trees (/tmp, /var, /usr, ...), so
// the folder lies under the build folder, or, when the build folder itself is
// in such a tree (a checkout under /tmp), under the account's own home, read
// from the user database because the tests move HOME into the temporary
// folder. The caller removes it.
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <variant>

#include "ambrel/Apps.h"
#include "platform/UUID.h"

namespace Morvik::testing {

inline std::filesystem::path appFixtureFolder(std::filesystem::path root = MORVIK_FIXTURE_ROOT) {
    auto takesApps = [](const std::filesystem::path& root) {
        return std::holds_alternative<std::string>(ambrel::apps::normalize((root / "Probe.app").string()));
    };
    if (!takesApps(root)) {
        const passwd* account = ::getpwuid(::geteuid());
        root = std::filesystem::path(account != nullptr && account->pw_dir != nullptr ? account->pw_dir : "/") /
               ".cache/velko-app-fixtures";
    }
    auto folder = root / platform::UUID::random().toString();
    std::filesystem::create_directories(folder);
    return folder;
}

}  // namespace Morvik::testing
