// Start requests and statuses arrive from the other process. Any document
// either fails to decode with a defined error or decodes to a value whose
// encoding decodes to the same value.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "Brisko/ModelJson.h"
#include "Brisko/PlovekError.h"
#include "Brisko/ProviderStatus.h"
#include "Brisko/SiteFinding.h"
#include "Brisko/SitePreferences.h"
#include "Brisko/TunnelStartRequest.h"

namespace {

template <class T>
void roundTrip(const nlohmann::json& json) {
    T value;
    try {
        value = T::fromJson(json);
    } catch (const Brisko::DecodingError&) {
        return;
    } catch (const Brisko::PlovekException&) {
        return;
    }
    const auto again = T::fromJson(nlohmann::json::parse(value.toJson().dump()));
    if (!(again == value)) std::abort();
    // A text written in one pass must be the tree's, byte for byte.
    if constexpr (requires(std::string & out) { value.appendJson(out); }) {
        std::string text;
        value.appendJson(text);
        if (text != value.toJson().dump()) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(data, data + size);
    } catch (const nlohmann::json::exception&) {
        return 0;
    }
    roundTrip<Brisko::TunnelStartRequest>(json);
    roundTrip<Brisko::ProviderStatus>(json);
    roundTrip<Brisko::SitePreferences>(json);
    roundTrip<Brisko::SiteFinding>(json);
    roundTrip<Brisko::RoutingPolicy>(json);
    try {
        Brisko::TunnelStartRequest::fromJson(json).validate(std::chrono::system_clock::now());
    } catch (const std::exception&) {}
    return 0;
}
