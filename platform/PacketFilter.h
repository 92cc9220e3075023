#pragma once
// pf's command line, answered by Linux's packet filter: the egress guard
// keeps asking for what it asks a Mac's pfctl (its rule text, its anchor,
// its enable token), and this layer does it with nftables (platform/Nftables.h).
//
// Why a translator of the guard's pf text rather than nft rules made beside
// it: the guard's logic, its rule text and the recording pfctl stand-in that
// tests read stay exactly as they are, and the one text both platforms load
// is the one that is reviewed. The translator knows the small part of pf's
// grammar the guard writes and refuses everything else (the load then fails,
// so a rule it does not understand is never half enforced):
//   table <NAME> const { ADDRESS[/BITS], ... }        (one family per table)
//   pass|block [return] out quick on IF [inet|inet6] [proto tcp|udp|{ tcp, udp }]
//       [user root] [to [!]<NAME>] [no state]
// Each table becomes an interval set; the rules, in order, become one
// `output` chain of table `inet <table>` (policy accept, as pf passes what no
// rule matches), first match wins as with pf's `quick`. `block return`
// answers TCP with a reset and UDP with an ICMP port-unreachable, as pf does;
// plain `block` drops. nft judges every packet, so an established connection
// is stopped by the rules without a state to kill. The chain filters what
// this machine sends; forwarded traffic is outside its reach.
//
// The pfctl commands answered (anything else: status 64):
//   -E             "Token : N": nftables has no enable reference; the token
//                  is only the guard's bookkeeping
//   -X N           status 0 for digits, else 1
//   -sr            `anchor "com.apple/*" all`: the product's table is a point
//                  of its own, nothing needs hooking into a main rule set
//   -f /etc/pf.conf, -R -f -    nothing to do, status 0
//   -a ANCHOR -f - translates standard input and swaps it in as the table in
//                  one nft transaction; untranslatable text: status 1, the
//                  table untouched
//   -a ANCHOR -F all           deletes the table (status 0 when absent)
//   -ss            no states (status 0); -k L -k R: status 0
// Only the anchor the caller names maps to its table; another one: status 1.
//
// Thread safety: stateless apart from the token counter (atomic).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::PacketFilter {

struct Anchor {
    std::string_view pfName;  // "com.apple/com.velkovpn.desktop"
    std::string_view table;   // the nft table of family inet that stands for it
};

struct Run {
    int status = -1;
    std::string standardOutput;
    std::string standardError;
};

// One pfctl command, as pfctl's own exit status and output would answer it.
Run pfctl(const Anchor& anchor, const std::vector<std::string>& arguments,
          const std::optional<std::string>& standardInput);

// The body of table `inet ...` for the pf rule text, or none (with the
// reason in `why`) when the text leaves the subset above.
std::optional<std::string> translate(std::string_view pfRules, std::string* why = nullptr);

}  // namespace platform::PacketFilter
