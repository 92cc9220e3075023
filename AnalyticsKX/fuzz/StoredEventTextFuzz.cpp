// The one-pass check of a stored event text stands in for decoding it before
// a batch goes out: both must agree on every text, except the two that the
// check alone refuses (a byte-order mark, a NUL).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "AnalyticsKX/CapturedEvent.h"
#include "AnalyticsKX/StoredEventText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    bool decoded = true;
    try {
        (void)AnalyticsKX::CapturedEvent::fromJsonText(text);
    } catch (const Tolvane::DecodingError&) {
        decoded = false;
    }
    const bool passedOver = text.substr(0, 3) == "\xEF\xBB\xBF" || text.find('\0') != std::string_view::npos;
    if (AnalyticsKX::readsAsStoredEvent(text) != (decoded && !passedOver)) __builtin_trap();
    return 0;
}
