#include "api/Dornick/Client.h"

#include "api/runtime/CurlTransport.h"

namespace Dornick {

namespace {
// The service's origin: a scheme and a host, no port and no path.
constexpr const char* kServiceURL = "https://vpn.velkovpn.com";
// The runtime's client error carries the input and the request as far as it
// was built. Request bodies (device keys, browser credentials, promo codes)
// and credentials in header fields stay out of what a caller may keep or
// log: the error goes on with the body dropped from both and without the
// Authorization, Proxy-Authorization and Cookie fields.
template <class Input>
api::ClientError redacted(const api::ClientError& error, Input input) {
    if constexpr (requires { input.body; }) input.body.reset();
    api::ClientError copy(error.operationId(), std::any(std::move(input)), error.causeDescription(),
                          error.underlyingError());
    std::optional<api::Request> request = error.request();
    if (request) {
        for (const char* name : {"Authorization", "Proxy-Authorization", "Cookie"}) request->headers.remove(name);
    }
    copy.fill(request, std::nullopt, error.baseURL(), error.response(), error.responseBody());
    return copy;
}

template <class Op>
typename Op::Output send(const api::UniversalClient& client, const typename Op::Input& input) {
    try {
        return client.send<Op>(input);
    } catch (const api::ClientError& error) {
        throw redacted(error, input);
    }
}

}  // namespace

std::string Servers::Server1::url() {
    const std::string url = kServiceURL;
    api::checkServiceURL(url);
    return url;
}

Client::Client(std::string serverURL, api::Configuration configuration,
               std::shared_ptr<const api::ClientTransport> transport,
               std::vector<std::shared_ptr<const api::ClientMiddleware>> middlewares)
    : client_(std::move(serverURL), std::move(configuration), std::move(transport), std::move(middlewares)) {}

#define DORNICK_DEFINE_OPERATION(name)                                                  \
    Operations::name::Output Client::name(const Operations::name::Input& input) const { \
        return send<Operations::name>(client_, input);                                  \
    }
DORNICK_OPERATION_LIST(DORNICK_DEFINE_OPERATION)
#undef DORNICK_DEFINE_OPERATION

}  // namespace Dornick
