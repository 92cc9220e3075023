/*
 * Accepts an event of a batch only if it is a JSON object, copies it whole without checking its
 * members, and expands the documents' coding macros.
 */
#include "api/Tolvane/Ingestion.h"

namespace Tolvane::Components::Schemas {

Batch::eventsPayloadPayload Batch::eventsPayloadPayload::fromJson(const Json& value, const std::string& path) {
    if (!value.is_object()) throwTypeMismatch(path, "an object");
    return eventsPayloadPayload{value};
}

TOLVANE_DOCUMENT_CODING(Batch)
TOLVANE_DOCUMENT_CODING(Receipt)
TOLVANE_DOCUMENT_CODING(BatchResult)
TOLVANE_DOCUMENT_CODING(ClientConfig)
TOLVANE_DOCUMENT_CODING(Error)

}  // namespace Tolvane::Components::Schemas
