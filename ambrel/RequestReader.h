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
#include <new>
#include <optional>
#include <span>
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

// The request as a site check writes it, read with no tree at all: one
// object whose members are strings or lists of strings, each written plainly
// (no escape, no byte outside printable ASCII), at most eight members and
// two policies' names in all. That is most requests, and building the tree's
// containers costs as much as reading the text. A text of any other shape is
// left to readBorrowedRequest, which decides whether it is JSON at all, so
// this reading refuses nothing itself: where it reads a text, the tree would
// hold the same members with the same strings, and a key given twice keeps
// its later value here too. The views point into the text. Neither copied
// nor moved, since a list is a range of the request's own names.
class FlatRequest {
public:
    struct Member {
        std::string_view key;
        bool list = false;
        std::string_view text;    // a string
        std::uint16_t first = 0;  // a list: its names, from this one
        std::uint16_t count = 0;
    };
    static constexpr std::size_t maximumMembers = 8;
    static constexpr std::size_t maximumNames = 128;

    // Leaves its room as it is: a request sets only what it reads.
    FlatRequest() {}
    FlatRequest(const FlatRequest&) = delete;
    FlatRequest& operator=(const FlatRequest&) = delete;

    const Member* member(std::string_view key) const {
        for (std::size_t at = memberCount_; at > 0; --at) {
            if (members_.data()[at - 1].key == key) return &members_.data()[at - 1];
        }
        return nullptr;
    }
    std::span<const std::string_view> names(const Member& list) const {
        if (list.count == 0) return {};
        return {names_.data() + list.first, list.count};
    }
    std::size_t memberCount() const { return memberCount_; }

    // For the reader: the next member or name, or nullptr when it is full.
    Member* addMember() { return memberCount_ < maximumMembers ? &members_.make(memberCount_++) : nullptr; }
    std::string_view* addName() { return nameCount_ < maximumNames ? &names_.make(nameCount_++) : nullptr; }
    std::size_t nameCount() const { return nameCount_; }

private:
    // Room for values that are made only where they are first written, so
    // that a request of one name never clears room for a hundred.
    template <class T, std::size_t N>
    class Room {
    public:
        Room() {}
        T& make(std::size_t at) { return *::new (bytes_ + at * sizeof(T)) T(); }
        // Where at least the first value was made.
        const T* data() const { return std::launder(reinterpret_cast<const T*>(bytes_)); }

    private:
        alignas(T) std::byte bytes_[N * sizeof(T)];
    };

    Room<Member, maximumMembers> members_;
    std::size_t memberCount_ = 0;
    Room<std::string_view, maximumNames> names_;
    std::size_t nameCount_ = 0;
};

// Reads `text` into `request`, which has read nothing before: true when the
// text has the shape above, false for every other text, JSON or not.
bool readFlatRequest(std::string_view text, FlatRequest& request);

}  // namespace ambrel::sites
