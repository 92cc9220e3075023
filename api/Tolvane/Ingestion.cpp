#include "api/Tolvane/Ingestion.h"

namespace Tolvane::Components::Schemas {

Batch::eventsPayloadPayload Batch::eventsPayloadPayload::fromJson(const Json& value, const std::string& path) {
    if (!value.is_object()) throwTypeMismatch(path, "an object");
    return eventsPayloadPayload{value};
}

Json Batch::toJson() const {
    return ObjectWriter().required("producer_key", producer_key).required("events", events).take();
}

Batch Batch::fromJson(const Json& value, const std::string& path) {
    ObjectReader reader(value, path);
    Batch batch;
    batch.producer_key = reader.required<std::string>("producer_key");
    batch.events = reader.required<std::vector<eventsPayloadPayload>>("events");
    reader.finish();
    return batch;
}

Json Receipt::toJson() const {
    return ObjectWriter()
        .required("event_id", event_id)
        .required("status", status)
        .required("code", code)
        .required("retryable", retryable)
        .take();
}

Receipt Receipt::fromJson(const Json& value, const std::string& path) {
    ObjectReader reader(value, path);
    Receipt receipt;
    receipt.event_id = reader.required<std::string>("event_id");
    receipt.status = reader.required<statusPayload>("status");
    receipt.code = reader.required<std::string>("code");
    receipt.retryable = reader.required<bool>("retryable");
    reader.finish();
    return receipt;
}

Json BatchResult::toJson() const {
    return ObjectWriter().required("receipts", receipts).required("received_at", received_at).take();
}

BatchResult BatchResult::fromJson(const Json& value, const std::string& path) {
    ObjectReader reader(value, path);
    BatchResult result;
    result.receipts = reader.required<std::vector<Receipt>>("receipts");
    result.received_at = reader.required<std::string>("received_at");
    reader.finish();
    return result;
}

Json ClientConfig::toJson() const {
    return ObjectWriter()
        .required("enabled", enabled)
        .required("expires_at", expires_at)
        .required("schema_version", schema_version)
        .required("max_batch_events", max_batch_events)
        .take();
}

ClientConfig ClientConfig::fromJson(const Json& value, const std::string& path) {
    ObjectReader reader(value, path);
    ClientConfig config;
    config.enabled = reader.required<bool>("enabled");
    config.expires_at = reader.required<std::string>("expires_at");
    config.schema_version = reader.required<std::int64_t>("schema_version");
    config.max_batch_events = reader.required<std::int64_t>("max_batch_events");
    reader.finish();
    return config;
}

Json Error::toJson() const { return ObjectWriter().required("code", code).take(); }

Error Error::fromJson(const Json& value, const std::string& path) {
    ObjectReader reader(value, path);
    Error error;
    error.code = reader.required<std::string>("code");
    reader.finish();
    return error;
}

}  // namespace Tolvane::Components::Schemas
