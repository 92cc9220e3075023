#pragma once
// Whether a stored event text can go into an upload batch as it is: exactly
// the texts that CapturedEvent::fromJsonText reads (one JSON object with
// every required member of the right type, every enumeration one of its
// values, an optional member absent, null or of its type, other members
// ignored, the later of two equal keys counting), read once without building
// a document, so a batch of stored texts costs about what copying them does.
//
// Two texts that the JSON library reads are refused, since spliced into a
// batch either would be broken text: one with a leading byte-order mark,
// which the library passes over, and one with a NUL, where it stops reading.
//
// Thread safety: a pure function. Limits: none on size or nesting; nested
// containers are passed over without recursion.
#include <string_view>

namespace AnalyticsKX {

bool readsAsStoredEvent(std::string_view text) noexcept;

}  // namespace AnalyticsKX
