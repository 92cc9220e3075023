#pragma once
// The typed client of the analytics service. A Client is immutable; each
// call builds its own request, so one instance serves calls from several
// threads at once. Calls block until the transport is done; callers that
// must not block run them on a worker.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/Tolvane/Operations.h"
#include "api/runtime/Client.h"

namespace Tolvane {

class APIProtocol {
public:
    virtual ~APIProtocol() = default;

    virtual Operations::postV1EventsBatch::Output postV1EventsBatch(
        const Operations::postV1EventsBatch::Input& input) const = 0;
    virtual Operations::getV1Config::Output getV1Config(const Operations::getV1Config::Input& input) const = 0;
    virtual Operations::getV1Projects::Output getV1Projects(const Operations::getV1Projects::Input& input) const = 0;
    virtual Operations::getV1ReportsOverview::Output getV1ReportsOverview(
        const Operations::getV1ReportsOverview::Input& input) const = 0;

    // The same operations with the parts of the input as separate arguments.
    Operations::postV1EventsBatch::Output postV1EventsBatch(
        api::AcceptHeaders headers, std::optional<api::JsonBody<Components::Schemas::Batch>> body) const;
    Operations::getV1Config::Output getV1Config(Operations::getV1Config::Query query,
                                                api::AcceptHeaders headers = {}) const;
    Operations::getV1Projects::Output getV1Projects(api::AcceptHeaders headers) const;
    Operations::getV1ReportsOverview::Output getV1ReportsOverview(Operations::getV1ReportsOverview::Query query,
                                                                  api::AcceptHeaders headers = {}) const;
};

class Client final : public APIProtocol {
public:
    Client(std::string serverURL, api::Configuration configuration,
           std::shared_ptr<const api::ClientTransport> transport,
           std::vector<std::shared_ptr<const api::ClientMiddleware>> middlewares = {});

    using APIProtocol::getV1Config;
    using APIProtocol::getV1Projects;
    using APIProtocol::getV1ReportsOverview;
    using APIProtocol::postV1EventsBatch;

    Operations::postV1EventsBatch::Output postV1EventsBatch(
        const Operations::postV1EventsBatch::Input& input) const override;
    Operations::getV1Config::Output getV1Config(const Operations::getV1Config::Input& input) const override;
    Operations::getV1Projects::Output getV1Projects(const Operations::getV1Projects::Input& input = {}) const override;
    Operations::getV1ReportsOverview::Output getV1ReportsOverview(
        const Operations::getV1ReportsOverview::Input& input) const override;

    const api::UniversalClient& client() const { return client_; }

private:
    api::UniversalClient client_;
};

}  // namespace Tolvane

namespace Tolvane::Servers {

inline constexpr const char* kBuiltInServer1 = "https://analytics.velkovpn.com";

struct Server1 {
    // The base URL of the analytics service: the setting VELKO_ANALYTICS_ORIGIN
    // when it is set, else the built-in origin. Throws api::TransportError when
    // the text is no URL the transport would send to.
    static std::string url();
};

std::string server1();

}  // namespace Tolvane::Servers
