// Log lines read back for an export come from a file another party may have
// written: any bytes must be rebuilt into known keys or refused, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Brisko/DiagnosticRecord.h"
#include "Brisko/DiagnosticSnapshot.h"
#include "Brisko/DiagnosticStderr.h"

// Takes the input along three independent paths: as one JSON log line, as the text of a snapshot
// cut into slices, and as raw stderr output. A trap marks a broken rule.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // With exceptions switched off, bad JSON comes back as a discarded value, and the other two
    // paths still run.
    auto parsed = nlohmann::json::parse(bytes, nullptr, false);
    if (!parsed.is_discarded()) {
        if (auto line = Brisko::DiagnosticExport::sanitisedLine(parsed)) {
            // A surviving value must be "unknown" or stand in one of the four known lists. The
            // lists are checked together, so a phase name under "code" would pass.
            for (const char* key : {"action", "phase", "code", "field"})
                if (line->contains(key) && (*line)[key] != "unknown") {
                    std::string value = (*line)[key];
                    if (!Brisko::DiagnosticRecord::actions().contains(value) &&
                        !Brisko::DiagnosticRecord::phases().contains(value) &&
                        !Brisko::DiagnosticRecord::codes().contains(value) &&
                        !Brisko::DiagnosticRecord::fields().contains(value))
                        __builtin_trap();
                }
            (void)line->dump();
        }
    }
    Brisko::DiagnosticSnapshot exported{true, false, std::string(bytes)};
    // Steps of 7 make offsets fall in the middle of lines and characters; a size of 20 gives 0, 7
    // and 14.
    for (std::int64_t offset = 0; offset <= static_cast<std::int64_t>(size); offset += 7)
        (void)Brisko::DiagnosticExport::slice(exported, "6F9619FF-8B86-D011-B42D-00C04FC964FF", offset);
    Brisko::DiagnosticStderr classifier;
    classifier.consume(bytes, [](std::string_view code) {
        if (!Brisko::DiagnosticRecord::codes().contains(code)) __builtin_trap();
    });
    classifier.finish([](std::string_view) {});
    return 0;
}
