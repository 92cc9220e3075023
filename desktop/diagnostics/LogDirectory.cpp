/*
 * Joins the home folder, Library/Logs and the brand's bundle id into one path, or gives nothing
 * without a home.
 */
#include "desktop/diagnostics/LogDirectory.h"

#include "Brisko/Brand.h"
#include "platform/UserAccount.h"

namespace pindle {

std::optional<std::filesystem::path> log_directory() {
    const auto home = platform::homeFolder();
    if (!home) return std::nullopt;
    return std::filesystem::path(*home) / "Library" / "Logs" / std::string(Brisko::Brand::bundleId);
}

}  // namespace pindle
