// Any bytes as one log line: the filter never throws, and what it keeps is
// a record it keeps again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "desktop/diagnostics/SafeRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = nlohmann::json::parse(data, data + size, nullptr, false);
    if (value.is_discarded()) return 0;
    if (auto record = pindle::logs::safe_record(value)) {
        auto again = pindle::logs::safe_record(*record);
        if (!again || *again != *record) std::abort();
    }
    return 0;
}
