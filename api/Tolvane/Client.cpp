/*
 * Turns typed calls on the analytics service into sends through one shared runtime client. The
 * overloads taking separate arguments pack them into an Input and call the virtual overload, which
 * Client implements by handing the Input to client_.send; the operation type given there selects
 * the request and the output. The base URL is worked out separately under Servers, and a Client
 * uses whatever URL its constructor is given.
 */
#include "api/Tolvane/Client.h"

#include <cstdlib>

#include "api/runtime/CurlTransport.h"
#include "platform/DevelopmentSettings.h"

namespace Tolvane {

Operations::postV1EventsBatch::Output APIProtocol::postV1EventsBatch(
    api::AcceptHeaders headers, std::optional<api::JsonBody<Components::Schemas::Batch>> body) const {
    return postV1EventsBatch(Operations::postV1EventsBatch::Input{std::move(headers), std::move(body)});
}

Operations::getV1Config::Output APIProtocol::getV1Config(Operations::getV1Config::Query query,
                                                         api::AcceptHeaders headers) const {
    return getV1Config(Operations::getV1Config::Input{std::move(query), std::move(headers)});
}

Operations::getV1Projects::Output APIProtocol::getV1Projects(api::AcceptHeaders headers) const {
    // Naming Input here selects the virtual overload. Passing the headers alone would pick this
    // same function again and recurse without end.
    return getV1Projects(Operations::getV1Projects::Input{std::move(headers)});
}

Operations::getV1ReportsOverview::Output APIProtocol::getV1ReportsOverview(
    Operations::getV1ReportsOverview::Query query, api::AcceptHeaders headers) const {
    return getV1ReportsOverview(Operations::getV1ReportsOverview::Input{std::move(query), std::move(headers)});
}

Client::Client(std::string serverURL, api::Configuration configuration,
               std::shared_ptr<const api::ClientTransport> transport,
               std::vector<std::shared_ptr<const api::ClientMiddleware>> middlewares)
    : client_(std::move(serverURL), configuration, std::move(transport), std::move(middlewares)) {}

Operations::postV1EventsBatch::Output Client::postV1EventsBatch(
    const Operations::postV1EventsBatch::Input& input) const {
    return client_.send<Operations::postV1EventsBatch>(input);
}

Operations::getV1Config::Output Client::getV1Config(const Operations::getV1Config::Input& input) const {
    return client_.send<Operations::getV1Config>(input);
}

Operations::getV1Projects::Output Client::getV1Projects(const Operations::getV1Projects::Input& input) const {
    return client_.send<Operations::getV1Projects>(input);
}

Operations::getV1ReportsOverview::Output Client::getV1ReportsOverview(
    const Operations::getV1ReportsOverview::Input& input) const {
    return client_.send<Operations::getV1ReportsOverview>(input);
}

}  // namespace Tolvane

namespace Tolvane::Servers {

std::string Server1::url() {
    // The built-in origin replaces only an absent setting. A value that is present but malformed
    // goes on to the check and fails there, rather than quietly falling back.
    std::string url =
        platform::developmentSetting(platform::DevelopmentSetting::analyticsOrigin).value_or(kBuiltInServer1);
    // Runs after the choice, so both origins pass the same check before a caller gets the text.
    api::checkServiceURL(url);
    return url;
}

std::string server1() { return Server1::url(); }

}  // namespace Tolvane::Servers
