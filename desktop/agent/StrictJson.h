#pragma once
// The strict JSON reader of the agent protocol and the tools that read its
// replies: one document, nothing before it (no byte-order mark), only white
// space after it (a NUL ends nothing), no object key given twice, nesting at
// most 128 levels deep. It is the helper's own reader (Brisko::readJson)
// with that depth, so a frame means the same to both sockets. Integers stay integers (signed or
// unsigned as nlohmann::json keeps them) and numbers with a fraction or an
// exponent stay floats, so a decoder can refuse 3.0 where it wants 3.
//
// parse() never throws: every failure is an empty result, and no detail of
// it is kept, because decoding detail never reaches a peer. Invalid UTF-8 in
// a string fails as nlohmann's lexer refuses it. Thread-safe, stateless.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrow_agent::strict_json {

inline constexpr std::size_t maximum_depth = 128;

std::optional<nlohmann::json> parse(std::string_view text);

}  // namespace kestrow_agent::strict_json
