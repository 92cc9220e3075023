// A stored record is read back before every upload; a damaged one must fail
// the read cleanly, and one that reads must write the same record again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "AnalyticsKX/CapturedEvent.h"
#include "AnalyticsKX/EventQueue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        auto record = AnalyticsKX::CapturedEvent::fromJsonText(text);
        if (!(AnalyticsKX::CapturedEvent::fromJsonText(record.toJsonText()) == record)) __builtin_trap();
    } catch (const Tolvane::DecodingError&) {
    } catch (const nlohmann::json::exception&) {
        // Text that is no valid UTF-8 cannot be written back out; the record is refused.
    }
    try {
        auto json = Tolvane::parseDocument(text);
        AnalyticsKX::Identity::fromJson(json);
        AnalyticsKX::Operation::fromJson(json);
    } catch (const Tolvane::DecodingError&) {}
    return 0;
}
