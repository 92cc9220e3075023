#pragma once
#include <string>

#include "ambrel/vpn_client.h"

namespace ambrel_test {

// The answer of the host's build for one request, copied and released.
inline std::string sites(const char* request) {
    char* answer = vpn_client_sites(request);
    std::string copy = answer != nullptr ? answer : "<NULL>";
    vpn_client_string_free(answer);
    return copy;
}

inline std::string sites(const std::string& request) { return sites(request.c_str()); }

// A JSON array of `count` strings made by `make(i)`.
template <typename Make>
std::string jsonArray(int count, Make make) {
    std::string out = "[";
    for (int i = 0; i < count; ++i) out += (i ? ",\"" : "\"") + make(i) + "\"";
    return out + "]";
}

}  // namespace ambrel_test
