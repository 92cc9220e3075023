// The install folder's owner file is the daemon's first outside input: any
// bytes must give a regular user id or setupRequired, never a crash or
// another error.
#include <cstddef>
#include <cstdint>
#include <string>

#include "SentrelKit/HelperFailure.h"
#include "SentrelKit/HelperService.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const std::uint32_t owner = SentrelKit::HelperService::parseOwner(text);
        if (owner < 501 || owner > 65535 || size > 12) __builtin_trap();
    } catch (const SentrelKit::HelperFailureException& failure) {
        if (failure.failure() != SentrelKit::HelperFailure::setupRequired) __builtin_trap();
    }
    return 0;
}
