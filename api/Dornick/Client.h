#pragma once

// The typed client of the maker's VPN control service.
//
//   Dornick::Client client(serverURL, {}, transport, {bearer, status});
//   auto account = client.getClientAccount().ok().body.json;
//   auto plan = client.postClientConnection(api::JsonBody<S::DeviceIDInput>{{deviceID}});
//
// Each call builds its request from the operation's row (Operations.h),
// passes it through the middlewares in list order to the transport, and reads
// the answer into the operation's Output. Calls block until the transport is
// done; a failure on the way is raised as api::ClientError naming the
// operation, whose description never holds header values or bodies.

#include "api/Dornick/Operations.h"
#include "api/runtime/Client.h"
#include "api/runtime/InputParts.h"

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace Dornick {

// The service's one server entry.
struct Servers {
    struct Server1 {
        // The built-in base URL of the service; checked as a URL each time.
        static std::string url();
    };
    // The older form of Server1::url().
    static std::string server1() { return Server1::url(); }
};

// Every operation of the service. The second form of each takes the parts of
// the input that the operation has (query, headers, body; any left out keep
// their defaults) and gathers them into the Input:
//   client.getAdminOverview(Operations::getAdminOverview::Input::Query{...});
//   client.postClientRenew(api::JsonBody<Components::Schemas::DeviceIDInput>{{deviceID}});
class APIProtocol {
public:
    virtual ~APIProtocol() = default;

#define DORNICK_DECLARE_OPERATION(name)                                                                         \
    virtual Operations::name::Output name(const Operations::name::Input& input) const = 0;                      \
    template <class... Parts>                                                                                   \
    requires api::InputParts<Operations::name::Input, Parts...> Operations::name::Output name(Parts&&... parts) \
    const { return name(api::gatherInput<Operations::name::Input>(std::forward<Parts>(parts)...)); }
    DORNICK_OPERATION_LIST(DORNICK_DECLARE_OPERATION)
#undef DORNICK_DECLARE_OPERATION
};

class Client final : public APIProtocol {
public:
    // Copies share the transport and the middlewares.
    Client(std::string serverURL, api::Configuration configuration,
           std::shared_ptr<const api::ClientTransport> transport,
           std::vector<std::shared_ptr<const api::ClientMiddleware>> middlewares = {});

    const api::UniversalClient& client() const { return client_; }

#define DORNICK_DECLARE_OPERATION(name) \
    using APIProtocol::name;            \
    Operations::name::Output name(const Operations::name::Input& input) const override;
    DORNICK_OPERATION_LIST(DORNICK_DECLARE_OPERATION)
#undef DORNICK_DECLARE_OPERATION

private:
    api::UniversalClient client_;
};

}  // namespace Dornick
