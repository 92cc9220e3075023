// Shows the parts of VelkoVPN that are built so far answering the requests
// the app and the helper will send them.
#include <cstdio>
#include <string>

#include "Brisko/Brand.h"
#include "Brisko/CountryRanges.h"
#include "ambrel/vpn_client.h"

namespace {

// Pads the label to 52 columns so the answers line up; a longer label is not cut but pushes its
// answer to the right.
void show(const char* what, const std::string& answer) { std::printf("  %-52s %s\n", what, answer.c_str()); }

// Copies the answer into a std::string before the buffer goes back to vpn_client_string_free, so
// the returned text outlives it. A null answer becomes "(no answer)", and the free call runs on
// that path too.
std::string sites(const char* request) {
    char* answer = vpn_client_sites(request);
    std::string text = answer ? answer : "(no answer)";
    vpn_client_string_free(answer);
    return text;
}

const char* yesNo(bool value) { return value ? "yes" : "no"; }

}  // namespace

int main() {
    // The precision in %.12s caps the revision at its first 12 characters.
    std::printf("Policy core (revision %.12s)\n", ambrel_revision);
    // Each delay is asked for with its own literal; no result feeds the next call.
    show("reconnect delay after 2 s, 16 s, 60 s:", std::to_string(vpn_client_next_retry_delay(2)) + " s, " +
                                                       std::to_string(vpn_client_next_retry_delay(16)) + " s, " +
                                                       std::to_string(vpn_client_next_retry_delay(60)) + " s");
    show("update check delay after 3 failures:", std::to_string(vpn_client_update_check_retry_delay(3)) + " s");
    show("'connect' admission code:", std::to_string(vpn_client_command_admission("connect")));
    show("account 'suspended' forces disconnect:", yesNo(vpn_client_account_requires_disconnect("suspended")));
    show("validate site example.co.uk, host www.example.co.uk:",
         sites(R"({"op":"validate","sites":["example.co.uk"],"hosts":["www.example.co.uk"]})"));
    show("validate site www.example.com (not registrable):",
         sites(R"({"op":"validate","sites":["www.example.com"],"hosts":[]})"));
    // One input combines a leading space, capitals, an explicit port and a path, so a single
    // answer shows how all four are treated.
    show("normalize ' HTTPS://News.Example.CO.UK:443/a':",
         sites(R"({"op":"normalize","url":" HTTPS://News.Example.CO.UK:443/a"})"));
    show("normalize 'ftp://example.com':", sites(R"({"op":"normalize","url":"ftp://example.com"})"));
    // The first argument is an unclosed brace and cannot parse as JSON, while the second is a
    // valid empty object. The pointer is kept so that it can be freed after show has printed it.
    char* repaired = vpn_client_recover_preferences("{not json", "{}");
    show("repair of a damaged preferences document:", repaired ? repaired : "(none)");
    vpn_client_string_free(repaired);

    std::printf("\nShared core\n");
    show("bundle identifier:", std::string(Brisko::Brand::bundleId));
    show("helper socket:", Brisko::Brand::helperSocket().string());
    // The number counts list entries, not the addresses they cover.
    show("embedded BY/RU ranges:", std::string(Brisko::CountryRanges::release) + ", " +
                                       std::to_string(Brisko::CountryRanges::cidrs().size()) + " CIDRs");
    return 0;
}
