#pragma once
// Reads a site request without building a whole JSON document: only the
// shapes the requests use are kept (strings, booleans, integers, arrays of
// strings, and the members of the request and of objects directly inside
// it). Everything else is checked for syntax and then passed over. Nesting
// deeper than 128 levels is refused as it is for every JSON text the core reads.
#include <cstdint>
#include <forward_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ambrel::sites {

struct RequestMember;

struct RequestValue {
    enum class Kind { other, string, boolean, number, array, object };
    Kind kind = Kind::other;
    std::string text;                     // string
    bool flag = false;                    // boolean
    std::optional<std::uint64_t> number;  // number: set when a non-negative integer without fraction or exponent
    std::vector<std::string> strings;     // array: its string elements (readRequest)
    // array: its string elements as views (readBorrowedRequest), into the
    // request's text or, for a string with escapes, into the request's own
    // copies.
    std::vector<std::string_view> views;
    bool onlyStrings = true;  // array: every element is a string
    // object: its members in the order given, kept for the request and the
    // objects directly in it. A key given twice keeps its later value:
    // lookups search from the end, so a repeat costs nothing to store.
    // The member type is named rather than a pair, which would be
    // instantiated here while this type is still incomplete.
    std::vector<RequestMember> members;

    const RequestValue* member(std::string_view key) const;
    RequestValue* member(std::string_view key);
};

struct RequestMember {
    std::string key;
    RequestValue value;
};

// The request's value; nothing when the text is not exactly one JSON value
// (with only JSON white space around it, nested at most 128 deep).
std::optional<RequestValue> readRequest(std::string_view text);

// The same, with the string elements of arrays left in place as views, so
// that a list of names costs no allocation per name. The views stay valid
// while the text and the returned value do.
struct BorrowedRequest {
    RequestValue value;
    std::forward_list<std::string> unescaped;  // element strings that held escapes, decoded
};
std::optional<BorrowedRequest> readBorrowedRequest(std::string_view text);

}  // namespace ambrel::sites
