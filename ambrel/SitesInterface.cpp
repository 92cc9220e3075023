// The C functions that both builds hold: the site and app-path requests and
// the release of the strings the core returns.
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "ambrel/Json.h"
#include "ambrel/SiteRequests.h"
#include "ambrel/vpn_client.h"

extern "C" {

char* vpn_client_sites(const char* request) noexcept {
    // The request reader refuses every text that is not UTF-8, as it
    // refuses every other text that is not JSON, so the text is measured
    // here and checked there once.
    std::optional<std::string_view> text;
    if (request != nullptr) text.emplace(request, std::strlen(request));
    std::string answer = ambrel::sites::answer(text);
    char* owned = ambrel::json::ownedCopy(answer);
    if (owned == nullptr) std::abort();  // exhausted memory ends the process
    return owned;
}

void vpn_client_string_free(char* string) noexcept { std::free(string); }

}  // extern "C"
