// Answers come from the network: whatever status, Content-Type and body
// arrive, reading one yields an output or a clean error, never a crash.

#include <cstddef>
#include <cstdint>
#include <string>

#include "api/Quillet/Operations.h"

namespace {

template <class Op>
void readAs(const api::Response& response, const api::Body& body) {
    try {
        auto output = Op::Output::read(response, body);
        (void)output.statusCode();
    } catch (const std::exception&) {}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static const int statuses[] = {200, 201, 204, 302, 400, 401, 403, 404, 418, 500};
    api::Response response;
    response.status = statuses[data[0] % (sizeof statuses / sizeof statuses[0])];
    std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);
    // The second byte splits the rest into a Content-Type and the body.
    std::size_t split = data[1] % (rest.size() + 1);
    if (split > 0) response.headers.set("Content-Type", rest.substr(0, split));
    api::Body body = rest.substr(split);
    namespace Ops = Quillet::Operations;
    readAs<Ops::getLoginApiContext>(response, body);
    readAs<Ops::getUserMe>(response, body);
    readAs<Ops::postOidcToken>(response, body);
    readAs<Ops::getGroups>(response, body);
    readAs<Ops::getWellKnownOpenidConfiguration>(response, body);
    readAs<Ops::getOidcJwks>(response, body);
    readAs<Ops::postLogout>(response, body);
    return 0;
}
