#pragma once
// The latest connection attempt told in a few plain lines for the archive's
// summary.txt: how it ended, the tunnel backend it connected through, the
// IPv6 mode it ended in, and each backend attempt with its first observed
// failure. Reads only the last element of the document's "attempts".
//
// Pure; thread-safe; never throws. Missing or ill-typed members fall back to
// "unknown", "not recorded" or "unfinished", or leave their line out; a
// document without attempts gives the empty text.
#include <string>

#include <nlohmann/json.hpp>

namespace pindle::attempts {

// Empty, or whole lines each ended by a line feed, the first one empty.
std::string backend_summary(const nlohmann::json& document);

}  // namespace pindle::attempts
