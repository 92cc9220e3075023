// The helper's half of its published facts, apart from the readers' half,
// so that a reader links no nft or file-writing code.
#include <sys/stat.h>
#include <unistd.h>

#include "Brisko/Brand.h"
#include "Brisko/HelperFacts.h"
#include "platform/AtomicFile.h"
#include "platform/Nftables.h"
#include "platform/ProcessStat.h"

namespace Brisko::HelperFacts {

Facts observe() noexcept {
    Facts facts;
    try {
        facts.pid = static_cast<std::int32_t>(::getpid());
        facts.startTime = platform::processStartTime(::getpid()).value_or(0);
        facts.bootID = bootID();
        // One listing of the family holds both tables: one nft run.
        if (auto listing = platform::Nftables::listRuleset("inet")) {
            facts.killSwitch = tableFacts(*listing, killSwitchTable);
            facts.egressGuard = tableFacts(*listing, egressGuardTable);
        }
    } catch (...) {
        // Without the tables the facts still name the process.
    }
    facts.observedAtMs = bootTimeMs();
    return facts;
}

void publish(const Facts& facts) noexcept {
    try {
        std::error_code missing;
        if (!std::filesystem::is_directory(Brand::runtimeDirectory(), missing)) return;
        nlohmann::json document = {{"pid", facts.pid},
                                   {"startTime", facts.startTime},
                                   {"bootID", facts.bootID},
                                   {"observedAtMs", facts.observedAtMs}};
        if (facts.killSwitch) document["killSwitch"] = toJson(*facts.killSwitch);
        if (facts.egressGuard) document["egressGuard"] = toJson(*facts.egressGuard);
        platform::writeFileAtomically(path(), document.dump() + "\n", 0644);
        ::chmod(path().c_str(), 0644);
    } catch (...) {
        // Readers go without the facts until the next refresh.
    }
}

}  // namespace Brisko::HelperFacts
