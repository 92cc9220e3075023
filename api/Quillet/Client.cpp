/*
 * Generates the body of every listed operation by macro, so each method only passes its Input,
 * with the operation's type as template argument, to the runtime client built in the constructor.
 */
#include "api/Quillet/Client.h"

namespace Quillet {

std::string Servers::Server1::url(const std::string& port, const std::string& host) {
    return "http://" + host + ":" + port;
}

std::string Servers::server1(const std::string& port, const std::string& host) { return Server1::url(port, host); }

Client::Client(std::string serverURL, api::Configuration configuration,
               std::shared_ptr<const api::ClientTransport> transport,
               std::vector<std::shared_ptr<const api::ClientMiddleware>> middlewares)
    : client_(std::move(serverURL), configuration, std::move(transport), std::move(middlewares)) {}

#define QUILLET_DEFINE_OPERATION(name)                                                  \
    Operations::name::Output Client::name(const Operations::name::Input& input) const { \
        return client_.sendRedacted<Operations::name>(input);                           \
    }
QUILLET_OPERATIONS(QUILLET_DEFINE_OPERATION)

}  // namespace Quillet
