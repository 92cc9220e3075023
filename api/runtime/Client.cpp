/*
 * Runs one call in three stages: building the request, passing it through the middlewares to the
 * transport, and reading the answer. The locals of perform record how far the call has got, and
 * its fail helper copies them into the ClientError it makes, so the error shows the request and
 * response known at that moment. A ClientError raised deep in the chain travels outward unchanged
 * except for fill, which adds what it lacks. Its description is rebuilt after each such change.
 */
#include "api/runtime/Client.h"

#include "api/runtime/CurlTransport.h"

namespace api {

namespace {

// An exception_ptr gives no direct access to its object, so the error is rethrown here to learn
// its type and message.
std::string describeException(const std::exception_ptr& error) {
    if (!error) return "none";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an unknown error";
    }
}

}  // namespace

ClientError::ClientError(std::string operationId, std::any input, std::string causeDescription,
                         std::exception_ptr underlying)
    : std::runtime_error("client error"),
      operationId_(std::move(operationId)),
      input_(std::move(input)),
      cause_(std::move(causeDescription)),
      underlying_(std::move(underlying)) {
    refreshDescription();
}

// The first value wins: a request or response already present stays, along with its body, so a
// body is not paired with a foreign head. An empty base URL counts as lacking.
void ClientError::fill(const std::optional<Request>& request, const Body& requestBody, const std::string& baseURL,
                       const std::optional<Response>& response, const Body& responseBody) {
    if (!request_ && request) {
        request_ = request;
        requestBody_ = requestBody;
    }
    if (baseURL_.empty()) baseURL_ = baseURL;
    if (!response_ && response) {
        response_ = response;
        responseBody_ = responseBody;
    }
    refreshDescription();
}

// Builds the text from scratch, so a second fill cannot repeat parts. With a request path of
// "/users?key=1" the text shows "/users"; without a '?', find gives npos and substr keeps the
// whole path.
void ClientError::refreshDescription() {
    description_ = "Client error - operation \"" + operationId_ + "\": " + cause_;
    if (request_) {
        // The path only: a query may carry keys that must not reach a log.
        auto path = request_->path.substr(0, request_->path.find('?'));
        description_ += "; request " + std::string(methodName(request_->method)) + " " + path;
    }
    if (response_) description_ += "; response status " + std::to_string(response_->status);
    description_ += "; underlying error: " + describeException(underlying_);
}

UniversalClient::UniversalClient(std::string serverURL, Configuration configuration,
                                 std::shared_ptr<const ClientTransport> transport,
                                 std::vector<std::shared_ptr<const ClientMiddleware>> middlewares)
    : serverURL_(std::move(serverURL)),
      configuration_(configuration),
      transport_(std::move(transport)),
      middlewares_(std::move(middlewares)) {}

void UniversalClient::perform(std::string_view operationId, std::any input,
                              const std::function<std::pair<Request, Body>()>& serialize,
                              const std::function<void(const Response&, const Body&)>& deserialize,
                              const std::function<bool(int status)>& undocumented) const {
    std::string id(operationId);
    std::optional<Request> request;
    Body requestBody;
    std::optional<Response> response;
    Body responseBody;
    // Must be called inside a catch handler, since current_exception is null elsewhere. The
    // captures are references, so each error sees the state at the time of failure; input is
    // copied because more than one error may be made.
    auto fail = [&](std::string cause) -> ClientError {
        ClientError error(id, input, std::move(cause), std::current_exception());
        error.fill(request, requestBody, serverURL_, response, responseBody);
        return error;
    };

    try {
        auto built = serialize();
        request = std::move(built.first);
        requestBody = std::move(built.second);
    } catch (...) {
        // The request is still empty here, so this error's description has no request part.
        throw fail("the request could not be built");
    }

    // The chain, innermost first: the transport, then each middleware around it.
    ClientMiddleware::Next next = [&](const Request& r, const Body& b, const std::string& baseURL) {
        if (!transport_) throw std::logic_error("the client has no transport");
        try {
            return transport_->send(r, b, baseURL, operationId);
        } catch (const ClientError&) {
            throw;
        } catch (const TransportError& error) {
            // A status without a case of its own carries its body unread, so
            // a large error page is still an answer, read up to the cap.
            const auto* truncated = error.truncatedAnswer();
            // The answer is copied out before the handler ends and then passes back through the
            // middlewares like a complete one. With a status the operation does have a case for,
            // the cut-off body counts as a failure.
            if (truncated != nullptr && undocumented(truncated->response.status)) return *truncated;
            throw fail("the transport failed");
        } catch (...) {
            throw fail("the transport failed");
        }
    };
    // Wrapping runs backwards so that the first middleware ends up outermost: for [A, B], B is put
    // around the transport, then A around B.
    for (auto it = middlewares_.rbegin(); it != middlewares_.rend(); ++it) {
        // The previous link is moved into the new closure before next is overwritten. Captured by
        // reference instead, inner would be the new link itself and the call would recurse without
        // end.
        next = [&, middleware = *it, inner = std::move(next)](const Request& r, const Body& b,
                                                              const std::string& baseURL) {
            try {
                return middleware->intercept(r, b, baseURL, operationId, inner);
            } catch (const ClientError&) {
                // Keeps the innermost cause; without this case a transport failure would be
                // reported as "a middleware failed".
                throw;
            } catch (...) {
                throw fail("a middleware failed");
            }
        };
    }

    try {
        auto answer = next(*request, requestBody, serverURL_);
        response = std::move(answer.response);
        responseBody = std::move(answer.body);
    } catch (ClientError& error) {
        // Completes a ClientError that a transport or middleware raised itself. It is caught by
        // non-const reference, so the bare throw passes on the same, now filled, object.
        error.fill(request, requestBody, serverURL_, response, responseBody);
        throw;
    }

    try {
        deserialize(*response, responseBody);
    } catch (...) {
        // The response is set by now, so this error carries the status and the body that could not
        // be read.
        throw fail("the answer could not be read");
    }
}

}  // namespace api
