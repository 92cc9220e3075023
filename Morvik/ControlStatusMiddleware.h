#pragma once
// The VPN control service's status rules, next to the transport: every
// request asks for the service's error format; a 200 answer passes (its
// "Date" header, when readable, goes to `observeTime`); a 401 is
// `unauthorized`; any other status becomes the ControlFailure its error body
// names (the `reason` before the `code`), else `invalid_response` below 500
// and `unavailable` from 500 (where only node_unavailable, capacity and
// unavailable are believed).
//
// - Each exchange is recorded in the diagnostic log (apiResponse with the
//   status, or api_unreachable when the transport failed), except for
//   "postClientDiagnostics". A transport failure passes on unchanged.
// - Error bodies are read up to 16,384 bytes; a longer one raises
//   std::length_error, which the caller counts as `unavailable`.
// - Failures raise ControlException. No record, error text or log holds a
//   token or a body.
//
// Thread safety: immutable; observeTime is called on the calling thread.
#include <cstdint>
#include <functional>
#include <string>

#include "api/runtime/Client.h"

namespace Morvik {

class ControlStatusMiddleware final : public api::ClientMiddleware {
public:
    static constexpr std::size_t maxErrorBodyBytes = 16384;

    explicit ControlStatusMiddleware(std::function<void(std::int64_t)> observeTime)
        : observeTime_(std::move(observeTime)) {}

    api::ResponseWithBody intercept(const api::Request& request, const api::Body& body, const std::string& baseURL,
                                    std::string_view operationId, const Next& next) const override;

private:
    std::function<void(std::int64_t)> observeTime_;
};

}  // namespace Morvik
