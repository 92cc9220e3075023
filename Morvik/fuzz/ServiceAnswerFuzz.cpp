// What the VPN service answers (a "Date" header, an error body) and what the
// keyring holds (records that any process of the user may have written):
// any bytes must give a date or none, a ControlFailure, or a decoding error,
// never a crash.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Brisko/ModelJson.h"
#include "Morvik/ControlFailure.h"
#include "Morvik/ControlStatusMiddleware.h"
#include "Morvik/Credential.h"
#include "Morvik/DeviceIdentity.h"
#include "Morvik/HttpDate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto seconds = Morvik::parseHttpDate(bytes)) {
        if (*seconds < 0 || *seconds > 253402300799) __builtin_trap();
    }

    const int status = size > 0 ? 200 + data[0] % 400 : 500;
    Morvik::ControlStatusMiddleware middleware([](std::int64_t) {});
    try {
        middleware.intercept({}, std::nullopt, "https://service.invalid", "getClientAccount",
                             [&](const api::Request&, const api::Body&, const std::string&) {
                                 api::ResponseWithBody answer;
                                 answer.response.status = status;
                                 answer.response.headers.set("Date", std::string(bytes));
                                 answer.body = std::string(bytes.substr(size > 0 ? 1 : 0));
                                 return answer;
                             });
        if (status != 200) __builtin_trap();
    } catch (const Morvik::ControlException& failure) {
        if (status == 200) __builtin_trap();
        if (status >= 500 && failure.failure() != Morvik::ControlFailure::unavailable &&
            failure.failure() != Morvik::ControlFailure::capacity &&
            failure.failure() != Morvik::ControlFailure::node_unavailable) {
            __builtin_trap();
        }
    } catch (const std::length_error&) {}

    auto json = nlohmann::json::parse(bytes, nullptr, false);
    if (!json.is_discarded()) {
        try {
            (void)Morvik::Credential::fromJson(json).toJson().dump();
        } catch (const Brisko::DecodingError&) {}
        try {
            (void)Morvik::DeviceIdentity::fromJson(json).toJson().dump();
        } catch (const Brisko::DecodingError&) {}
    }
    return 0;
}
