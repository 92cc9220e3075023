/*
 * Supplies the built-in base URL and the Client constructor, and generates one method per
 * operation, each passing its input to the one UniversalClient.
 */
#include "api/Dornick/Client.h"

#include "Brisko/Brand.h"
#include "api/runtime/CurlTransport.h"

namespace Dornick {

std::string Servers::Server1::url() {
    // Brand's service origin: a scheme and a host, no port and no path.
    const std::string url = Brisko::Brand::textServiceOrigin();
    // Runs before the return, so a URL it throws on does not reach the caller.
    api::checkServiceURL(url);
    return url;
}

Client::Client(std::string serverURL, api::Configuration configuration,
               std::shared_ptr<const api::ClientTransport> transport,
               std::vector<std::shared_ptr<const api::ClientMiddleware>> middlewares)
    : client_(std::move(serverURL), std::move(configuration), std::move(transport), std::move(middlewares)) {}

#define DORNICK_DEFINE_OPERATION(name)                                                  \
    Operations::name::Output Client::name(const Operations::name::Input& input) const { \
        return client_.sendRedacted<Operations::name>(input);                           \
    }
// A new name in the list gets its method body here without an edit.
DORNICK_OPERATION_LIST(DORNICK_DEFINE_OPERATION)
#undef DORNICK_DEFINE_OPERATION

}  // namespace Dornick
