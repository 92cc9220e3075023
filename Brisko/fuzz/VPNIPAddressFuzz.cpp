// Address and CIDR texts arrive from the VPN service and from peers; none of
// them may crash the parsers, and the computed blocks must stay well formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Brisko/EngineAddressTables.h"
#include "Brisko/VPNIPAddress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('|');
    const std::string_view first = input.substr(0, split);
    const std::string_view second = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

    if (const auto address = Brisko::VPNIPAddress::parse(first)) {
        // The text form parses back to the same address.
        const auto again = Brisko::VPNIPAddress::parse(address->description());
        if (!again || !(*again == *address)) std::abort();
        (void)address->isPublicDestination();
        (void)address->isInSubnet(second);
        if (address->isInSubnet(address->description() + "/" + std::to_string(address->bytes().size() * 8)) == false)
            std::abort();
    }

    namespace PC = Brisko::PlovekConfiguration;
    const auto blocks = PC::subtractIPv4Subnet(first, second);
    if (blocks.empty()) std::abort();
    if (blocks.size() > 1) {
        // Every computed block is canonical and lies inside the range.
        const auto from = PC::parseIPv4CIDR(first);
        if (!from) std::abort();
        for (const auto& block : blocks) {
            const auto parsed = PC::parseIPv4CIDR(block);
            if (!parsed || parsed->second <= from->second) std::abort();
            const std::uint32_t mask = from->second == 0 ? 0 : ~std::uint32_t{0} << (32 - from->second);
            if (((parsed->first ^ from->first) & mask) != 0) std::abort();
        }
    }
    const auto unique = PC::subtractIPv6ULATop16(first);
    if (unique.size() != 1 && unique.size() != 9) std::abort();
    return 0;
}
