// The C functions that both builds hold: the site and app-path requests and
// the release of the strings the core returns.
#include <cstdlib>

#include "ambrel/Json.h"
#include "ambrel/SiteRequests.h"
#include "ambrel/Text.h"
#include "ambrel/vpn_client.h"

extern "C" {

char* vpn_client_sites(const char* request) noexcept {
    std::string answer = ambrel::sites::answer(ambrel::text::longArgument(request));
    char* owned = ambrel::json::ownedCopy(answer);
    if (owned == nullptr) std::abort();  // exhausted memory ends the process
    return owned;
}

void vpn_client_string_free(char* string) noexcept { std::free(string); }

}  // extern "C"
