#pragma once
// The runtime's client: the one send path under every typed operation. It
// builds the request from the operation's row (api/runtime/Operation.h),
// passes it through the middlewares in order to the transport, and reads the
// answer into the operation's Output. Every failure on the way is raised as
// api::ClientError naming the operation.
//
// Calls block the calling thread until the transport is done (its timeouts
// bound that); callers that must not block run them on a worker thread.
// A UniversalClient is immutable and may serve several calls at once.

#include <any>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "api/runtime/HTTPTypes.h"
#include "api/runtime/Operation.h"

namespace api {

// Sends one request to the server URL joined with the request's path.
// Implementations must allow concurrent calls.
class ClientTransport {
public:
    virtual ~ClientTransport() = default;
    virtual ResponseWithBody send(const Request& request, const Body& body, const std::string& baseURL,
                                  std::string_view operationId) const = 0;
};

// Sees every request on its way to the transport and every answer on its way
// back; may change either, answer on its own, or fail. With middlewares
// [A, B], A sees the request first and the answer last.
class ClientMiddleware {
public:
    using Next = std::function<ResponseWithBody(const Request&, const Body&, const std::string& baseURL)>;
    virtual ~ClientMiddleware() = default;
    virtual ResponseWithBody intercept(const Request& request, const Body& body, const std::string& baseURL,
                                       std::string_view operationId, const Next& next) const = 0;
};

// The client's coding configuration. Dates are always ISO 8601 text with
// whole seconds (api::formatDate); no operation of these clients sends
// multipart or XML bodies, so neither has a setting.
struct Configuration {
    JsonOutput jsonOutput;
};

// A failed call. Its description names the operation, the cause and the
// underlying error, and never holds header values or bodies, which may carry
// credentials; those stay in the members for a caller that needs them.
class ClientError : public std::runtime_error {
public:
    ClientError(std::string operationId, std::any input, std::string causeDescription, std::exception_ptr underlying);

    const std::string& operationId() const { return operationId_; }
    const std::any& input() const { return input_; }
    const std::optional<Request>& request() const { return request_; }
    const Body& requestBody() const { return requestBody_; }
    const std::string& baseURL() const { return baseURL_; }
    const std::optional<Response>& response() const { return response_; }
    const Body& responseBody() const { return responseBody_; }
    const std::string& causeDescription() const { return cause_; }
    std::exception_ptr underlyingError() const { return underlying_; }

    // The underlying error as E, or null.
    template <class E>
    const E* underlyingAs() const {
        if (!underlying_) return nullptr;
        try {
            std::rethrow_exception(underlying_);
        } catch (const E& e) {
            return &e;  // the exception object lives on in underlying_
        } catch (...) {}
        return nullptr;
    }

    // Fills what this error lacks; set by the client as the call proceeds.
    void fill(const std::optional<Request>& request, const Body& requestBody, const std::string& baseURL,
              const std::optional<Response>& response, const Body& responseBody);

private:
    void refreshDescription();

    std::string operationId_;
    std::any input_;
    std::optional<Request> request_;
    Body requestBody_;
    std::string baseURL_;
    std::optional<Response> response_;
    Body responseBody_;
    std::string cause_;
    std::exception_ptr underlying_;
    std::string description_;

public:
    const char* what() const noexcept override { return description_.c_str(); }
};

// The same failure without what a caller must not keep or log: the input's
// body and the request body (keys, credentials, refresh tokens, promo codes)
// are dropped, and so are the Authorization, Proxy-Authorization and Cookie
// header fields of the request. Typed clients raise this form.
template <class Input>
ClientError redactedClientError(const ClientError& error, Input input) {
    if constexpr (requires { input.body; }) input.body.reset();
    ClientError copy(error.operationId(), std::any(std::move(input)), error.causeDescription(),
                     error.underlyingError());
    std::optional<Request> request = error.request();
    if (request) {
        for (const char* name : {"Authorization", "Proxy-Authorization", "Cookie"}) request->headers.remove(name);
    }
    copy.fill(request, std::nullopt, error.baseURL(), error.response(), error.responseBody());
    return copy;
}

class UniversalClient {
public:
    UniversalClient(std::string serverURL, Configuration configuration,
                    std::shared_ptr<const ClientTransport> transport,
                    std::vector<std::shared_ptr<const ClientMiddleware>> middlewares = {});

    const std::string& serverURL() const { return serverURL_; }
    const Configuration& configuration() const { return configuration_; }

    // send, raising a failure in its redacted form.
    template <class Op>
    typename Op::Output sendRedacted(const typename Op::Input& input) const {
        try {
            return send<Op>(input);
        } catch (const ClientError& error) {
            throw redactedClientError(error, input);
        }
    }

    template <class Op>
    typename Op::Output send(const typename Op::Input& input) const {
        typename Op::Output output;
        perform(
            Op::id, std::any(input), [&] { return buildRequest<Op>(input, configuration_.jsonOutput); },
            [&](const Response& response, const Body& body) { output = Op::Output::read(response, body); },
            [](int status) {
                // An answer with this status and no body reads as undocumented
                // only when the operation has no case for the status.
                try {
                    return Op::Output::read(Response{status, {}}, std::nullopt).template holds<Undocumented>();
                } catch (...) {
                    return false;
                }
            });
        return output;
    }

private:
    void perform(std::string_view operationId, std::any input,
                 const std::function<std::pair<Request, Body>()>& serialize,
                 const std::function<void(const Response&, const Body&)>& deserialize,
                 const std::function<bool(int status)>& undocumented) const;

    std::string serverURL_;
    Configuration configuration_;
    std::shared_ptr<const ClientTransport> transport_;
    std::vector<std::shared_ptr<const ClientMiddleware>> middlewares_;
};

}  // namespace api
