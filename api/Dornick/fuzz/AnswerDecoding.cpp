// Answers of the VPN control service are outside input: any bytes under any
// documented status must end in an output or in one of the reading errors,
// never in a crash or another exception. The same goes for decoding request
// documents, which refuse unknown keys.

#include "api/Dornick/Operations.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

namespace Ops = Dornick::Operations;
namespace S = Dornick::Components::Schemas;

// Catches just the two reading errors, so an exception of another type leaves the target and ends
// the run as a finding. The fixed JSON content type gets the bytes as far as the decoder.
template <class Op>
void readAnswer(int status, const std::string& body) {
    api::Response response;
    response.status = status;
    response.headers.set("Content-Type", "application/json");
    try {
        (void)Op::Output::read(response, body);
    } catch (const api::DecodingError&) {
    } catch (const api::MissingBody&) {}
}

// Json::parse throws Json::exception on bytes that are no JSON, and decode throws DecodingError on
// JSON that does not fit T; both are expected ends.
template <class T>
void decodeRequest(const std::string& body) {
    try {
        (void)Dornick::decode<T>(Dornick::Json::parse(body));
    } catch (const Dornick::Json::exception&) {
    } catch (const api::DecodingError&) {}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The high four bits give 0 to 15 and wrap over nine entries, so 200 to 429 come up for two
    // values each, and 503 and 500 for one. For the first byte 0x13 the status is 400 and the case
    // is getClientSites.
    static constexpr int statuses[] = {200, 400, 401, 403, 404, 409, 429, 503, 500};
    const int status = statuses[(data[0] >> 4) % 9];
    // The first byte is the selector, so a one-byte input gives an empty body.
    const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] & 0x0f) {
        case 0:
            readAnswer<Ops::getClientAccount>(status, body);
            break;
        case 1:
            readAnswer<Ops::postClientConnection>(status, body);
            break;
        case 2:
            readAnswer<Ops::getClientDevices>(status, body);
            break;
        case 3:
            readAnswer<Ops::getClientSites>(status, body);
            break;
        case 4:
            readAnswer<Ops::getAdminOverview>(status, body);
            break;
        case 5:
            readAnswer<Ops::getClientTeam>(status, body);
            break;
        case 6:
            readAnswer<Ops::getAdminBlog>(status, body);
            break;
        case 7:
            readAnswer<Ops::getAdminMetrics>(status, body);
            break;
        case 8:
            readAnswer<Ops::postNodeReport>(status, body);
            break;
        case 9:
            readAnswer<Ops::getAdminPromos>(status, body);
            break;
        case 10:
            decodeRequest<S::BlogSaveInput>(body);
            break;
        case 11:
            decodeRequest<S::NodeReport>(body);
            break;
        case 12:
            decodeRequest<S::DetailedError>(body);
            break;
        case 13:
            decodeRequest<Ops::postClientBillingCheckout::jsonPayload>(body);
            break;
        // Takes the two selector values left over, 14 and 15.
        default:
            decodeRequest<S::DeviceInput>(body);
            break;
    }
    return 0;
}
