/*
 * Decodes the event's schema version, which must be the number 1, and expands the coding macro for
 * the event document.
 */
#include "api/Tolvane/Event.h"

namespace Tolvane {

Components::Schemas::Event::schema_versionPayload Codec<Components::Schemas::Event::schema_versionPayload>::decode(
    const Json& value, const std::string& path) {
    if (!value.is_number()) throwTypeMismatch(path, "the integer 1");
    auto number = exactInt64(value);
    // A number without an exact 64-bit value fails here just like a wrong version.
    if (!number || *number != 1) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, "the schema version must be 1", path);
    }
    return Components::Schemas::Event::schema_versionPayload::_1;
}

}  // namespace Tolvane

namespace Tolvane::Components::Schemas {

TOLVANE_DOCUMENT_CODING(Event)

}  // namespace Tolvane::Components::Schemas
