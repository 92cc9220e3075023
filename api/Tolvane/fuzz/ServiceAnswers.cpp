// Answers of the analytics service are outside input: whatever arrives must
// decode or fail cleanly, and what decodes must write back and decode equal.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/Tolvane/Ingestion.h"
#include "api/Tolvane/Reporting.h"

namespace {

template <class T>
void roundTrip(const Tolvane::Json& json) {
    try {
        T value = T::fromJson(json);
        if (!(T::fromJson(value.toJson()) == value)) __builtin_trap();
    } catch (const Tolvane::DecodingError&) {}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    Tolvane::Json json;
    try {
        json = Tolvane::parseDocument(text);
    } catch (const Tolvane::DecodingError&) {
        return 0;
    }
    using namespace Tolvane::Components::Schemas;
    roundTrip<BatchResult>(json);
    roundTrip<ClientConfig>(json);
    roundTrip<Error>(json);
    roundTrip<Projects>(json);
    roundTrip<Report>(json);
    return 0;
}
