// Any bytes as a kernel socket table and as nft's JSON listing: the socket
// reader names only addresses on port 53, and a table's facts never count
// blocked packets of a table that blocks nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Brisko/HelperFacts.h"
#include "desktop/diagnostics/NetworkConflicts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (bool tcp : {true, false}) {
        for (const auto& socket : wrenfield::network_conflicts::parse_socket_table(text, tcp)) {
            if (!socket.address.ends_with(":53") || socket.pid || !socket.owner.empty()) std::abort();
        }
    }
    auto listing = nlohmann::json::parse(text, nullptr, false);
    if (listing.is_discarded()) return 0;
    for (auto table : {Brisko::HelperFacts::killSwitchTable, Brisko::HelperFacts::egressGuardTable}) {
        auto facts = Brisko::HelperFacts::tableFacts(listing, table);
        if (facts.blockedPackets > 0 && !facts.blocking) std::abort();
    }
    return 0;
}
