#pragma once
// Reads a site request without building a whole JSON document: only the
// shapes the requests use are kept (strings, booleans, integers, arrays of
// strings, and the members of the request and of objects directly inside
// it). Everything else is checked for syntax and then passed over. Nesting
// deeper than 128 levels is refused as it is for every JSON text the core reads.
// The site requests are the core's hottest path and mostly lists of short
// ASCII names, so the request borrows its text: every key and string it
// holds is a view, into the text where the string is written plainly, else
// into a decoded copy the request keeps.
#include <cstddef>
#include <cstdint>
#include <forward_list>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ambrel::sites {

struct RequestMember;

struct RequestValue {
    enum class Kind { other, string, boolean, number, array, object };

    // The lists and members of a value take their memory where its parent's
    // do: from the buffer of the request that holds it.
    explicit RequestValue(std::pmr::memory_resource* memory);

    Kind kind = Kind::other;
    bool flag = false;                         // boolean
    bool onlyStrings = true;                   // array: every element is a string
    std::optional<std::uint64_t> number;       // number: set when a non-negative integer without fraction or exponent
    std::string_view text;                     // string
    std::pmr::vector<std::string_view> views;  // array: its string elements
    // object: its members in the order given, kept for the request and the
    // objects directly in it. A key given twice keeps its later value:
    // lookups search from the end, so a repeat costs nothing to store.
    // The member type is named rather than a pair, which would be
    // instantiated here while this type is still incomplete.
    std::pmr::vector<RequestMember> members;

    // Inline, so that a lookup of a key the caller names compares bytes in
    // place rather than calling memcmp.
    const RequestValue* member(std::string_view key) const;
};

struct RequestMember {
    explicit RequestMember(std::pmr::memory_resource* memory) : value(memory) {}

    std::string_view key;
    RequestValue value;
};

// Defined where the member type is complete, which the lists need.
inline RequestValue::RequestValue(std::pmr::memory_resource* memory) : views(memory), members(memory) {}

inline const RequestValue* RequestValue::member(std::string_view key) const {
    for (auto at = members.rbegin(); at != members.rend(); ++at) {
        if (at->key == key) return &at->value;
    }
    return nullptr;
}

// One request as read from its text. Its containers take their memory from
// a buffer inside it, so a request of a few members with lists of up to a
// policy's 64 names allocates nothing; a larger one takes more from the
// heap as it needs. The views stay valid while the text and the request do.
// Neither copied nor moved, since its containers point into it; one request
// holds one reading.
class BorrowedRequest {
public:
    // Leaves the buffer as it is: a value-initialised request would clear
    // it all first.
    BorrowedRequest() {}
    BorrowedRequest(const BorrowedRequest&) = delete;
    BorrowedRequest& operator=(const BorrowedRequest&) = delete;

private:
    // A request's members and two full lists of names, with room to spare.
    alignas(std::max_align_t) std::byte buffer_[4096];
    std::pmr::monotonic_buffer_resource memory_{buffer_, sizeof buffer_};

public:
    RequestValue value{&memory_};
    std::pmr::forward_list<std::string> unescaped{&memory_};  // strings not written plainly, decoded
};

// Reads `text` into `request`, which has read nothing before. False when
// the text is not exactly one JSON value (with only JSON white space around
// it, nested at most 128 deep); what the request then holds means nothing.
bool readBorrowedRequest(std::string_view text, BorrowedRequest& request);

}  // namespace ambrel::sites
