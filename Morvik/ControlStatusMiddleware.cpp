/*
 * Stands between the API client and the transport: it marks the request, passes it to `next`,
 * records the outcome and turns the answer into a return or an exception. A 200 answer comes back
 * whole. For other statuses the choice runs from the status alone, through the error body, to a
 * last limit on what a server error may claim.
 */
#include "Morvik/ControlStatusMiddleware.h"

#include <chrono>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Brisko/DiagnosticLog.h"
#include "Morvik/ControlFailure.h"
#include "Morvik/HttpDate.h"
#include "Morvik/ServiceExchange.h"
#include "api/runtime/CurlTransport.h"
#include "platform/UUID.h"

namespace Morvik {
namespace {

// The failure an error body names, or none when the body is no envelope.
std::optional<ControlFailure> namedFailure(const std::string& body) {
    // With exceptions switched off, a malformed body gives a discarded value, which the next line
    // tests.
    auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    auto code = json.find("code");
    if (code == json.end() || !code->is_string()) return std::nullopt;
    auto reason = json.find("reason");
    std::optional<std::string> reasonText;
    if (reason != json.end() && !reason->is_null()) {
        // A `reason` of another type voids the whole envelope, even beside a known `code`; a null
        // one counts as missing.
        if (!reason->is_string()) return std::nullopt;
        reasonText = reason->get<std::string>();
    }
    // A known reason wins, an unknown one yields to the code: "forbidden" with reason "paused"
    // gives paused, with reason "xyz" forbidden.
    if (reasonText) {
        if (auto refined = controlFailureFromString(*reasonText)) return refined;
    }
    return controlFailureFromString(code->get<std::string>());
}

}  // namespace

api::ResponseWithBody ControlStatusMiddleware::intercept(const api::Request& request, const api::Body& body,
                                                         const std::string& baseURL, std::string_view operationId,
                                                         const Next& next) const {
    api::Request marked = request;
    marked.headers.set("X-VPN-Error-Format", "1");
    // The steady clock keeps durations right when the wall clock is set during a call.
    const auto start = std::chrono::steady_clock::now();
    const auto requestID = platform::UUID::random().toString();
    const bool logged = operationId != "postClientDiagnostics";

    api::ResponseWithBody answer;
    // Only the transport call is inside the try, so the ControlExceptions thrown further down are
    // not recorded as api_unreachable.
    try {
        answer = next(marked, body, baseURL);
    } catch (...) {
        if (logged) {
            Brisko::DiagnosticLog::shared().record(Brisko::DiagnosticEvent::apiResponse,
                                                   {.action = operationId,
                                                    .code = "api_unreachable",
                                                    .operationID = requestID,
                                                    .durationMs = elapsedMs(start),
                                                    .value = urlErrorCode(std::current_exception())});
        }
        throw;
    }
    const int status = answer.response.status;
    if (logged) {
        Brisko::DiagnosticLog::shared().record(
            Brisko::DiagnosticEvent::apiResponse,
            {.action = operationId, .operationID = requestID, .durationMs = elapsedMs(start), .value = status});
    }
    if (status == 200) {
        if (auto date = answer.response.headers.value("Date")) {
            // An empty `observeTime_` is allowed and skipped; calling it would throw.
            if (auto seconds = parseHttpDate(*date); seconds && observeTime_) observeTime_(*seconds);
        }
        return answer;
    }
    // Decided before the body is looked at, so an oversized or misleading 401 body changes
    // nothing.
    if (status == 401) throw ControlException(ControlFailure::unauthorized);
    const ControlFailure fallback = status >= 500 ? ControlFailure::unavailable : ControlFailure::invalid_response;
    if (!answer.body) throw ControlException(fallback);
    if (answer.body->size() > maxErrorBodyBytes) throw std::length_error("error body over 16,384 bytes");
    ControlFailure chosen = namedFailure(*answer.body).value_or(fallback);
    // A 503 naming "paused" becomes unavailable and one naming "capacity" stays; a 409 naming
    // "paused" is below 500 and stays paused.
    if (status >= 500 && chosen != ControlFailure::node_unavailable && chosen != ControlFailure::capacity &&
        chosen != ControlFailure::unavailable) {
        chosen = ControlFailure::unavailable;
    }
    throw ControlException(chosen);
}

}  // namespace Morvik
