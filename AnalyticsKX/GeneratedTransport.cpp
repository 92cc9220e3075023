#include <algorithm>
#include <charconv>
#include <cmath>

#include "AnalyticsKX/StoredEventText.h"
#include "AnalyticsKX/Transport.h"
#include "api/Tolvane/Client.h"
#include "api/Tolvane/DateTime.h"
#include "api/runtime/CurlTransport.h"

namespace AnalyticsKX {

using Tolvane::Components::Schemas::Batch;
using Tolvane::Operations::getV1Config;
using Tolvane::Operations::postV1EventsBatch;
using Tolvane::Operations::postV1EventsBatchText;

RetryDelay::RetryDelay(double seconds)
    : std::runtime_error("the analytics service asked to wait " + std::to_string(seconds) + " s"), seconds_(seconds) {}

namespace {

// Records every answer's wait hint and bounds the body that is read.
class ResponseBound final : public api::ClientMiddleware {
public:
    explicit ResponseBound(std::shared_ptr<GeneratedTransport::RetryAdvice> advice) : advice_(std::move(advice)) {}

    api::ResponseWithBody intercept(const api::Request& request, const api::Body& body, const std::string& baseURL,
                                    std::string_view, const Next& next) const override {
        api::ResponseWithBody answer = next(request, body, baseURL);
        advice_->set(GeneratedTransport::retryHint(answer.response.headers.value("Retry-After")));
        if (answer.body && answer.body->size() > GeneratedTransport::kLargestBody) {
            throw std::length_error("the analytics service's answer is larger than 65536 bytes");
        }
        return answer;
    }

private:
    std::shared_ptr<GeneratedTransport::RetryAdvice> advice_;
};

// The clock counts nanoseconds and so spans only the years 1678 to 2261; a
// policy may name any year up to 9999. A year outside the span is read as a
// leap year at its edge: the rest of the text is still checked, and the
// moment stays on the same side of now.
std::optional<Date> parseExpiry(std::string text, Tolvane::FractionalSeconds fraction) {
    if (text.size() >= 4 && std::all_of(text.begin(), text.begin() + 4, [](char c) { return c >= '0' && c <= '9'; })) {
        int year = std::stoi(text.substr(0, 4));
        if (year > 2260) text.replace(0, 4, "2260");
        if (year < 1680) text.replace(0, 4, "1680");
    }
    return Tolvane::parseInternetDateTime(text, fraction);
}

}  // namespace

double GeneratedTransport::retryHint(const std::optional<std::string>& value) {
    if (!value || value->empty()) return 0;
    const char* first = value->data();
    const char* last = first + value->size();
    if (*first == '+') ++first;  // a sign is part of a number; white space is not
    double seconds = 0;
    auto [end, error] = std::from_chars(first, last, seconds);
    if (error != std::errc() || end != last || std::isnan(seconds)) return 0;
    return std::clamp(seconds, 0.0, kLongestHint);
}

GeneratedTransport::GeneratedTransport(AnalyticsConfiguration configuration, std::string caCertificatesPem)
    : configuration_(std::move(configuration)), advice_(std::make_shared<RetryAdvice>()) {
    api::CurlTransport::Settings settings;
    settings.caCertificatesPem = std::move(caCertificatesPem);
    settings.requestTimeout = kRequestTimeout;
    settings.resourceTimeout = kResourceTimeout;
    settings.maxResponseBodyBytes = kLargestBody;
    api::Configuration coding;
    coding.jsonOutput.prettyPrinted = true;
    client_ = std::make_unique<Tolvane::Client>(
        configuration_.endpoint, coding, std::make_shared<api::CurlTransport>(settings),
        std::vector<std::shared_ptr<const api::ClientMiddleware>>{std::make_shared<ResponseBound>(advice_)});
}

GeneratedTransport::~GeneratedTransport() = default;

bool GeneratedTransport::fetchPolicy() {
    auto output = client_->getV1Config(getV1Config::Query{configuration_.producerKey});
    if (output.holds<getV1Config::Output::Ok>()) {
        const auto& config = output.ok().body.json;
        if (!config.enabled) return false;
        auto expires = parseExpiry(config.expires_at, Tolvane::FractionalSeconds::milliseconds);
        if (!expires) expires = parseExpiry(config.expires_at, Tolvane::FractionalSeconds::none);
        if (!expires) throw QueueError(QueueErrorKind::invalid, "the policy's expiry is no date");
        return *expires > currentTime();
    }
    // A service that refuses this producer forbids collection.
    if (output.holds<getV1Config::Output::Forbidden>()) return false;
    throw QueueError(QueueErrorKind::invalid,
                     "the policy request was answered with status " + std::to_string(output.statusCode()));
}

std::string GeneratedTransport::batchText(const Upload& upload, const std::string& producerKey) {
    // The stored event texts go into the batch as they are, compact, so the
    // bytes sent are the bytes the journal's batch budget counted. Each one
    // must still read as an event, or no batch goes out; it is checked in
    // one pass over its text, without decoding it.
    std::string body = R"({"events":[)";
    std::size_t size = body.size() + 64 + producerKey.size();
    for (const auto& payload : upload.events) size += payload.size() + 1;
    body.reserve(size);
    bool first = true;
    for (const auto& payload : upload.events) {
        if (!readsAsStoredEvent(payload)) {
            throw Tolvane::DecodingError(Tolvane::DecodingError::Kind::dataCorrupted,
                                         "a stored event does not read as an event");
        }
        if (!first) body += ',';
        first = false;
        body += payload;
    }
    body += R"(],"producer_key":)";
    body += nlohmann::json(producerKey).dump();
    body += '}';
    return body;
}

std::vector<Receipt> GeneratedTransport::send(const Upload& upload) {
    std::string body = batchText(upload, configuration_.producerKey);
    api::JsonBody<api::JsonText> text{api::JsonText{std::move(body)}};
    auto output = client_->client().send<postV1EventsBatchText>({.body = std::move(text)});
    if (double hint = advice_->value(); hint > 0) throw RetryDelay(hint);
    if (!output.holds<postV1EventsBatch::Output::Ok>()) {
        throw QueueError(QueueErrorKind::invalid,
                         "the batch was answered with status " + std::to_string(output.statusCode()));
    }
    std::vector<Receipt> receipts;
    for (const auto& receipt : output.ok().body.json.receipts) {
        receipts.push_back({receipt.event_id, std::string(Tolvane::rawValue(receipt.status)), receipt.retryable});
    }
    return receipts;
}

}  // namespace AnalyticsKX
