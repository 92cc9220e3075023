#pragma once
// Documents of the ingestion side of the analytics service: the batch upload,
// its receipts, the collection settings and the error document.
#include <cstdint>
#include <string>
#include <vector>

#include "api/Tolvane/Coding.h"

namespace Tolvane::Components::Schemas {

struct Batch {
    // One event as a free-form JSON object, kept whole: every member, at any
    // depth, survives decoding and encoding unchanged.
    struct eventsPayloadPayload {
        Json additionalProperties = Json::object();

        Json toJson() const { return additionalProperties; }
        static eventsPayloadPayload fromJson(const Json& value, const std::string& path = "");
        bool operator==(const eventsPayloadPayload&) const = default;
    };

    std::string producer_key;
    std::vector<eventsPayloadPayload> events;

    TOLVANE_DOCUMENT(Batch, producer_key, events)
};

struct Receipt {
    enum class statusPayload { accepted, duplicate, rejected };

    std::string event_id;
    statusPayload status{};
    std::string code;
    bool retryable = false;

    TOLVANE_DOCUMENT(Receipt, event_id, status, code, retryable)
};

struct BatchResult {
    std::vector<Receipt> receipts;
    // Held as text; the client does not read it as a date.
    std::string received_at;

    TOLVANE_DOCUMENT(BatchResult, receipts, received_at)
};

struct ClientConfig {
    bool enabled = false;
    // Held as text; whoever acts on it reads it as a date.
    std::string expires_at;
    std::int64_t schema_version = 0;
    std::int64_t max_batch_events = 0;

    TOLVANE_DOCUMENT(ClientConfig, enabled, expires_at, schema_version, max_batch_events)
};

// The body of every documented error status ("Error" in the API document).
struct Error {
    std::string code;

    TOLVANE_DOCUMENT(Error, code)
};

}  // namespace Tolvane::Components::Schemas

namespace Tolvane {

TOLVANE_ENUM_TABLE(Components::Schemas::Receipt::statusPayload, accepted, duplicate, rejected)

}  // namespace Tolvane
