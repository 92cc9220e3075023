#pragma once
// Repair of a stored preferences document that the host cannot use as it is.
#include <optional>
#include <string>
#include <string_view>

namespace ambrel::preferences {

// The defaults with the user's valid choices carried over from the stored
// document and the tunnel and routing wishes switched off, as compact JSON
// with sorted keys. Nothing when the defaults are not a JSON object. An
// absent stored document counts as empty text.
std::optional<std::string> recover(std::optional<std::string_view> storedPreferences,
                                   std::optional<std::string_view> defaultPreferences);

}  // namespace ambrel::preferences
