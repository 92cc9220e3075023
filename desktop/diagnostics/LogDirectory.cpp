#include "desktop/diagnostics/LogDirectory.h"

#include <cstdlib>

#include "Brisko/Brand.h"

namespace pindle {

std::optional<std::filesystem::path> log_directory() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return std::nullopt;
    return std::filesystem::path(home) / "Library" / "Logs" / std::string(Brisko::Brand::bundleId);
}

}  // namespace pindle
