// The helper's half of the egress-guard report, apart from the readers'
// half, so that a reader (velko) links no file-writing code.
#include <sys/stat.h>

#include "Brisko/Brand.h"
#include "Brisko/EgressGuardReport.h"
#include "platform/AtomicFile.h"

namespace Brisko::EgressGuardReport {

void publish(const Report& report) noexcept {
    try {
        std::error_code missing;
        if (!std::filesystem::is_directory(Brand::runtimeDirectory(), missing)) return;
        nlohmann::json document = {{"wanted", report.wanted}, {"inForce", report.inForce}, {"code", report.code}};
        platform::writeFileAtomically(path(), document.dump() + "\n", 0644);
        ::chmod(path().c_str(), 0644);
    } catch (...) {
        // The guard itself is unaffected; only its report is stale.
    }
}

}  // namespace Brisko::EgressGuardReport
