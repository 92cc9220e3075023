/*
 * Binds the shared reader to this protocol's depth limit and adds no checks.
 */
#include "desktop/agent/StrictJson.h"

#include "Brisko/JsonReader.h"

namespace kestrow_agent::strict_json {

std::optional<nlohmann::json> parse(std::string_view text) { return Brisko::readJson(text, maximum_depth); }

}  // namespace kestrow_agent::strict_json
