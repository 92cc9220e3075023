// pfctl's output is read with the guard's lock held and decides which states
// die: any bytes must give only pairs whose remote end is a public literal
// outside the excluded ones, tokens of digits, and rule plans that keep the
// anchor point, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Brisko/VPNIPAddress.h"
#include "SentrelKit/MacPhysicalEgressGuard.h"

using SentrelKit::MacPhysicalEgressGuard;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& pair : MacPhysicalEgressGuard::publicStatePairs(text, {"192.168.1.10", "fe80::1"}, {"1.1.1.1"})) {
        auto remote = Brisko::VPNIPAddress::parse(pair.remote);
        if (!remote || !remote->isPublicDestination() || pair.remote == "1.1.1.1") __builtin_trap();
        if (pair.local != "192.168.1.10" && pair.local != "fe80::1") __builtin_trap();
    }
    if (auto token = MacPhysicalEgressGuard::parseToken(text)) {
        if (token->empty() || token->find_first_not_of("0123456789") != std::string::npos) __builtin_trap();
    }
    auto plan = MacPhysicalEgressGuard::appleAnchorPlan(text);
    if (plan.kind == MacPhysicalEgressGuard::AppleAnchorPlan::Kind::reload &&
        !plan.rules.ends_with("anchor \"com.apple/*\"\n"))
        __builtin_trap();
    if (auto host = MacPhysicalEgressGuard::extractHost(text)) {
        if (!Brisko::VPNIPAddress::parse(*host)) __builtin_trap();
    }
    return 0;
}
