// Requests come from the app and, through it, from pages: any bytes must
// decode as an action or fail with the one decoding error, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Brisko/ModelJson.h"
#include "Morvik/HostAction.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        auto action = Morvik::HostAction::decode(bytes);
        if (Morvik::hostOperationFromString(Morvik::toString(action.operation)) != action.operation) __builtin_trap();
    } catch (const Brisko::DecodingError&) {}
    return 0;
}
