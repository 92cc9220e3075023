#pragma once
// The typed client of the account service. Each operation of
// api/Quillet/Operations.h is a method named by its operation id that takes the
// operation's Input and returns its Output; documented error statuses come
// back as Output cases, other statuses as `undocumented`, and a call fails
// (api::ClientError) only when the request cannot be built, a middleware or
// the transport fails, or a documented answer has a Content-Type other than
// JSON or a body that is missing or does not decode.
//
//   Quillet::Client client(baseURL, {}, transport, {bearer});
//   auto me = client.getUserMe().ok().body.json;                  // throws unless 200
//   auto page = client.getUserAll({.query = {.limit = 20, .q = "ann"}});
//   client.postOidcToken({.body = api::FormBody{Schemas::OidcTokenInput{.grant_type = "refresh_token",
//                                                                     .refresh_token = token}}});
//
// Besides the form that takes one Input, each operation takes the parts of
// its input (query, headers, body, as far as it has them) as separate
// arguments, in any order and each of them optional. A failed call's error
// keeps neither the request body nor credential header fields (see
// api::redactedClientError). Calls block until the transport is done; a Client
// is immutable and may be used from several threads at once.

#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/Quillet/Operations.h"
#include "api/runtime/Client.h"
#include "api/runtime/InputParts.h"

// Every operation, in the order of the service's interface description.
// clang-format off
#define QUILLET_OPERATIONS(X)                                                                                \
  X(getLoginApiBegin) X(getLoginApiLinkEmail) X(postLoginApiEmailRequest) X(postLoginApiEmailVerify)         \
  X(postLoginApiAnother) X(postLoginApiCancel) X(postLoginApiConfirm) X(getLoginApiFinalize)                 \
  X(getLoginApiBootstrap) X(getLoginApiBind) X(getLoginApiContext) X(postLoginApiProvider)                   \
  X(getLoginApiStart) X(postLoginApiComplete) X(getLoginApiTelegramContext)                                  \
  X(getOauthProviders) X(getOauthAppleLogin) X(postOauthApple) X(getOauthTg) X(getOauthGithubLogin)          \
  X(getOauthGithub) X(getOauthGoogleLogin) X(getOauthGoogle) X(postOauthTma)                                 \
  X(postLogout) X(postRefresh) X(getUserMe) X(putUserMe) X(getUserProfile) X(getUserSearch) X(getUserAll)    \
  X(getGroups) X(postGroup) X(deleteGroup) X(postGroupMember) X(deleteGroupMember)                           \
  X(postApikey) X(deleteApikey) X(getApikeyAll) X(getApikeyValidate) X(getWellKnownOpenidConfiguration)      \
  X(getOidcJwks) X(getOidcAuthorize) X(postOidcToken) X(postOidcRevoke) X(getOidcUserinfo)                   \
  X(getInternalGithubToken) X(postInternalAppleRevoke)
// clang-format on

namespace Quillet {

// The service's one server entry. Nothing in the system calls it: the host
// passes its own base URL.
namespace Servers {
struct Server1 {
    // "http://{host}:{port}" with the two variables filled in as given.
    static std::string url(const std::string& port, const std::string& host);
};
// The same under its older name.
std::string server1(const std::string& port, const std::string& host);
}  // namespace Servers

#define QUILLET_DECLARE_OPERATION(name)                                                                         \
    virtual Operations::name::Output name(const Operations::name::Input& input) const = 0;                      \
    template <class... Parts>                                                                                   \
    requires api::InputParts<Operations::name::Input, Parts...> Operations::name::Output name(Parts&&... parts) \
    const { return name(api::gatherInput<Operations::name::Input>(std::forward<Parts>(parts)...)); }

class APIProtocol {
public:
    virtual ~APIProtocol() = default;
    QUILLET_OPERATIONS(QUILLET_DECLARE_OPERATION)
};

#define QUILLET_OVERRIDE_OPERATION(name) \
    using APIProtocol::name;             \
    Operations::name::Output name(const Operations::name::Input& input) const override;

class Client final : public APIProtocol {
public:
    // The host's coding choices (sorted keys, pretty-printed JSON) are the
    // default configuration. Building a client cannot fail; the transport
    // refuses a base URL that is neither https nor plain http to loopback.
    Client(std::string serverURL, api::Configuration configuration,
           std::shared_ptr<const api::ClientTransport> transport,
           std::vector<std::shared_ptr<const api::ClientMiddleware>> middlewares = {});

    const api::UniversalClient& client() const { return client_; }

    QUILLET_OPERATIONS(QUILLET_OVERRIDE_OPERATION)

private:
    api::UniversalClient client_;
};

}  // namespace Quillet
