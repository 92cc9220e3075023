/*
 * Checks decoding that refuses unknown keys, using a small tree of documents that differ in what
 * they say about such keys. Each case edits the JSON from tree() and passes it through failure(),
 * which flattens the error into "path | detail" for comparison. The policy is a template argument:
 * one refuses everywhere except in types that opt out, the other only in types that opt in.
 */
#include <gtest/gtest.h>

#include "api/runtime/StrictDecoding.h"

namespace {

// Says nothing about unknown keys, so the policy decides: refused under refuseEverywhere, ignored
// under refuseWhereDeclared.
struct Leaf {
    std::string name;
    API_FIELDS(Leaf, name)
};

// Opts out, which holds even under refuseEverywhere.
struct Open {
    static constexpr bool refusesUnknownKeys = false;
    std::string name;
    API_FIELDS(Open, name)
};

// Opts in, so it refuses under refuseWhereDeclared as well.
struct Closed {
    static constexpr bool refusesUnknownKeys = true;
    std::string name;
    API_FIELDS(Closed, name)
};

struct Tree {
    std::optional<Leaf> leaf;
    std::vector<Leaf> leaves;
    Open open;
    std::optional<Closed> closed;
    API_FIELDS(Tree, leaf, leaves, open, closed)
};

// Leaves out "closed", so the base document also shows that an absent optional member decodes.
api::Json tree() {
    return api::Json::parse(R"({"leaf":{"name":"a"},"leaves":[{"name":"b"},{"name":"c"}],"open":{"name":"d"}})");
}

// The coding path and detail of a strict decoding failure, or "" when it decodes.
template <api::UnknownKeys policy>
std::string failure(const api::Json& json) {
    try {
        api::decodeStrict<Tree, policy>(json);
    } catch (const api::DecodingError& error) {
        // A non-fatal check: a wrong kind is recorded, and the text is still returned for the
        // caller to compare.
        EXPECT_EQ(error.kind(), api::DecodingError::Kind::dataCorrupted);
        return error.codingPath() + " | " + error.detail();
    }
    return "";
}

}  // namespace

TEST(RuntimeStrictDecoding, RefusesTheFirstUnknownKeyAtAnyDepth) {
    constexpr auto everywhere = api::UnknownKeys::refuseEverywhere;
    EXPECT_EQ(failure<everywhere>(tree()), "");
    EXPECT_EQ(api::decodeStrict<Tree>(tree()), api::fromJson<Tree>(tree()));

    struct Case {
        const char* pointer;
        std::string expected;
    } cases[] = {
        {"/zeta", "zeta | 1 unknown key in a document that refuses them"},
        {"/leaves/1/extra", "leaves[1].extra | 1 unknown key in a document that refuses them"},
        {"/leaf/extra", "leaf.extra | 1 unknown key in a document that refuses them"},
        // A document that opts out keeps ignoring them.
        {"/open/extra", ""},
    };
    for (const auto& c : cases) {
        api::Json json = tree();
        // The pointer's last key does not exist yet; indexing creates it, so each case adds
        // exactly one unknown key to a fresh tree.
        json[api::Json::json_pointer(c.pointer)] = 1;
        EXPECT_EQ(failure<everywhere>(json), c.expected) << c.pointer;
    }

    // Several unknown keys: the first in sorted order is named, nested
    // documents before the document's own keys.
    api::Json several = tree();
    // Inserted as b then a, so naming "a" below cannot come from insertion order.
    several["b"] = 1;
    several["a"] = 1;
    EXPECT_EQ(failure<everywhere>(several), "a | 2 unknown keys in a document that refuses them");
    several["leaves"][0]["z"] = 1;
    // The count covers only the document that is named: 1 for leaves[0], although the root still
    // has its two.
    EXPECT_EQ(failure<everywhere>(several), "leaves[0].z | 1 unknown key in a document that refuses them");

    // Members decode before any key is checked: a reading failure wins.
    api::Json broken = several;
    // The unknown keys a, b and leaves[0].z are still present here, so this mismatch has to win
    // over all of them.
    broken["open"]["name"] = 5;
    try {
        api::decodeStrict<Tree>(broken);
        ADD_FAILURE() << "decoded";
    } catch (const api::DecodingError& error) {
        EXPECT_EQ(error.kind(), api::DecodingError::Kind::typeMismatch);
        EXPECT_EQ(error.codingPath(), "open.name");
    }
}

TEST(RuntimeStrictDecoding, OnlyDeclaredDocumentsRefuseUnderThatPolicy) {
    constexpr auto declared = api::UnknownKeys::refuseWhereDeclared;
    api::Json json = tree();
    json["zeta"] = 1;
    json["leaf"]["extra"] = 1;
    EXPECT_EQ(failure<declared>(json), "");
    json["closed"] = api::Json{{"name", "e"}, {"extra", 1}};
    EXPECT_EQ(failure<declared>(json), "closed.extra | 1 unknown key in a document that refuses them");
    // A null optional counts as absent, and the refusal goes away with the document that declared
    // it.
    json["closed"] = nullptr;
    EXPECT_EQ(failure<declared>(json), "");

    EXPECT_EQ(api::unknownKeys(api::Json{{"b", 1}, {"a", 2}, {"name", 3}}, {"name"}),
              (std::vector<std::string_view>{"a", "b"}));
    // A value that is not an object has no keys to report, so the result is empty, not an error.
    EXPECT_TRUE(api::unknownKeys(api::Json::array(), {}).empty());
}
