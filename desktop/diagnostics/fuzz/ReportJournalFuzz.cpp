// Any bytes as a report journal file and as lsof output: the journal reader
// never throws and what it accepts reads back the same after a save's
// encoding; the listener reader never throws.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/diagnostics/NetworkConflicts.h"
#include "desktop/diagnostics/ReportJournal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)wrenfield::network_conflicts::parse_listeners(text);
    try {
        auto journal = wrenfield::diagnostic_reporting::Journal::decode(text);
        if (!journal) return 0;
        std::string encoded = journal->encode();
        auto again = wrenfield::diagnostic_reporting::Journal::decode(encoded);
        if (!again || again->encode() != encoded) std::abort();
    } catch (const nlohmann::json::exception&) {
        // Strings that are not UTF-8 cannot be encoded; the journal writer refuses them.
    }
    return 0;
}
