// Requirement texts, signature files and team-key files are read from disk
// or from callers: any bytes must parse into a value that writes back to the
// same text, or be refused, never crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/CodeSignature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto requirement = platform::CodeRequirement::parse(text)) {
        if (requirement->identifiers.empty() || !platform::isTeamIdentifier(requirement->team)) __builtin_trap();
        for (const auto& identifier : requirement->identifiers) {
            if (!platform::isSigningIdentifier(identifier)) __builtin_trap();
        }
    }
    if (auto signature = platform::CodeSignature::parse(text)) {
        if (signature->encode() != text) __builtin_trap();
    }
    if (auto keys = platform::TeamKeys::parse(text)) {
        auto again = platform::TeamKeys::parse(keys->encode());
        if (!again || again->encode() != keys->encode()) __builtin_trap();
    }
    return 0;
}
