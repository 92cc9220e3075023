#pragma once
// The largest policy a connect frame carries, for the benchmarks that time
// the helper's work at its worst: 64 sites of 63 bytes, 64 hosts of 250
// bytes below them and 64 app paths as long as still validate (670 bytes
// each).
#include <string>

#include "Brisko/RoutingPolicy.h"

namespace Brisko::testing {

inline RoutingPolicy largestPolicy() {
    RoutingPolicy policy{true, {}, {}, {}};
    for (int i = 0; i < 64; ++i) {
        std::string site = std::string(57, 's') + std::to_string(10 + i) + ".com";
        policy.sites.push_back(site);
        policy.hosts.push_back(std::string(61, 'a') + "." + std::string(61, 'b') + "." + std::string(62, 'c') + "." +
                               site);
        std::string app = "/Applications/" + std::to_string(100 + i) + "/";
        while (app.size() + 4 < 670) app += app.size() % 200 == 0 ? '/' : 'a';
        policy.apps.push_back(app + ".app");
    }
    return policy;
}

}  // namespace Brisko::testing
