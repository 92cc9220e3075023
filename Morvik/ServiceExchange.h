#pragma once
// What the service clients' diagnostic records say of one exchange: how long
// it took and, when the transport failed, libcurl's code for it.
//
// Thread safety: pure functions. Failures: none; an exception that carries
// no transport failure gives no code.
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>

#include "api/runtime/Client.h"
#include "api/runtime/CurlTransport.h"

namespace Morvik {

inline std::int64_t elapsedMs(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// libcurl's code of a failed exchange, raised bare or inside the client's
// error, or none for any other failure.
inline std::optional<std::int64_t> urlErrorCode(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const api::TransportError& e) {
        return e.curlCode();
    } catch (const api::ClientError& e) {
        if (const auto* transport = e.underlyingAs<api::TransportError>()) return transport->curlCode();
    } catch (...) {}
    return std::nullopt;
}

}  // namespace Morvik
