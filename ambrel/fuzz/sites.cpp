// Site and app-path requests from arbitrary bytes: the input is used both as
// a whole request and as the argument of each operation. Every answer must be
// a JSON text, never a null pointer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "ambrel/PublicSuffix.h"
#include "ambrel/vpn_client.h"

namespace {

void ask(const std::string& request) {
    char* answer = vpn_client_sites(request.c_str());
    if (answer == nullptr) std::abort();
    if (!nlohmann::json::accept(answer)) std::abort();
    vpn_client_string_free(answer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    ask(input);

    // A policy's two questions must answer as the registrable domain does.
    const auto domain = ambrel::sites::registrableDomainIn(input);
    if (ambrel::sites::hasRegistrableDomain(input) != domain.has_value()) std::abort();
    if (ambrel::sites::isRegistrableDomain(input) != (domain == std::string_view(input))) std::abort();

    // The same bytes as a string argument, where the JSON encoder can carry
    // them (it refuses text that is not UTF-8).
    nlohmann::json text = input;
    std::string encoded = text.dump(-1, ' ', false, nlohmann::json::error_handler_t::ignore);
    ask(R"({"op":"normalize","url":)" + encoded + "}");
    ask(R"({"op":"normalizeApp","path":)" + encoded + "}");
    ask(R"({"op":"containsApp","container":"/Applications/VelkoVPN.app","path":)" + encoded + "}");
    ask(R"({"op":"validate","sites":[)" + encoded + R"(],"hosts":[)" + encoded + "]}");
    ask(R"({"op":"validateApps","apps":[)" + encoded + "]}");
    ask(R"({"op":"effectivePolicy","config":{"fetchedAt":1,"managed":[)" + encoded + R"(],"managedHosts":[)" + encoded +
        R"(]},"sites":[)" + encoded + R"(],"hosts":[)" + encoded + R"(],"now":2})");
    return 0;
}
