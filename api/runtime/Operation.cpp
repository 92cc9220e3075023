/*
 * Supplies the pieces typed operations use around an exchange: building the Accept header, naming
 * statuses, describing unexpected answers in exceptions and writing JSON bodies.
 */
#include "api/runtime/Operation.h"

namespace api {

// The whole string is compared, so "APPLICATION/JSON" becomes json() but "application/json;
// charset=utf-8" goes to other with its text kept.
AcceptableContentType AcceptableContentType::fromRawValue(std::string_view raw) {
    if (equalsIgnoringCase(raw, "application/json")) return json();
    return other(std::string(raw));
}

std::vector<AcceptEntry> defaultAccept() {
    std::vector<AcceptEntry> entries;
    for (auto& type : AcceptableContentType::allCases()) entries.push_back({type, 1000});
    return entries;
}

// Entries keep their order, and an empty list gives an empty string. Quality counts thousandths:
// 1000 adds no parameter, 800 adds "; q=0.800" and 5 adds "; q=0.005".
std::string acceptHeaderValue(const std::vector<AcceptEntry>& accept) {
    std::string out;
    for (const auto& entry : accept) {
        // This bound also keeps the number to three digits below, so the text fits the buffer.
        if (entry.quality > 1000) throw std::invalid_argument("an Accept quality lies between 0 and 1000 thousandths");
        if (!out.empty()) out += ", ";
        out += entry.contentType.rawValue();
        if (entry.quality < 1000) {
            char q[16];
            std::snprintf(q, sizeof q, "; q=0.%03u", unsigned(entry.quality));
            out += q;
        }
    }
    return out;
}

// A status without a name here gives an empty view, which callers can test for.
std::string_view caseName(int status) {
    switch (status) {
        case 200:
            return "ok";
        case 201:
            return "created";
        case 204:
            return "noContent";
        case 302:
            return "found";
        case 400:
            return "badRequest";
        case 401:
            return "unauthorized";
        case 403:
            return "forbidden";
        case 404:
            return "notFound";
        case 409:
            return "conflict";
        case 413:
            return "contentTooLarge";
        case 429:
            return "tooManyRequests";
        case 500:
            return "internalServerError";
        case 503:
            return "serviceUnavailable";
    }
    return {};
}

// The base class is initialised first, so the message is built from expectedStatus before the
// member takes it over by move.
UnexpectedResponseStatus::UnexpectedResponseStatus(std::string expectedStatus, std::int64_t actualStatus,
                                                   std::any output)
    : std::runtime_error("expected the \"" + expectedStatus + "\" answer, received status " +
                         std::to_string(actualStatus)),
      expected_(std::move(expectedStatus)),
      actual_(actualStatus),
      output_(std::move(output)) {}

// Here too the message reads both strings before they are moved into the members.
UnexpectedContentType::UnexpectedContentType(std::string expected, std::string received)
    : std::runtime_error("unexpected content type \"" + received + "\", expected \"" + expected + "\""),
      expected_(std::move(expected)),
      received_(std::move(received)) {}

MissingBody::MissingBody(int status)
    : std::runtime_error("the answer with status " + std::to_string(status) + " has no body") {}

std::string writeJson(const Json& json, const JsonOutput& output) {
    // Text that is not UTF-8 makes the writer throw: the body cannot be encoded.
    return json.dump(output.prettyPrinted ? 2 : -1);
}

}  // namespace api
