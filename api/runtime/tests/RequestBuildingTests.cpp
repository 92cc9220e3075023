/*
 * Checks the text that goes into a request: the Accept value, percent-encoded pieces, the path,
 * the query and the form body, plus the test for a JSON answer's content type. Most tests compare
 * a whole output string, so order, separators and escapes are all fixed. Bad templates and bad
 * qualities must throw std::invalid_argument instead of yielding a malformed string. Query items
 * start as a struct whose API_FIELDS list formPairs turns into pairs, which appendQuery then
 * encodes onto the path.
 */
#include <gtest/gtest.h>

#include "api/runtime/Operation.h"

namespace {

TEST(RuntimeRequestBuilding, AcceptHeaderCarriesQualitiesBelowOne) {
    EXPECT_EQ(api::acceptHeaderValue(api::defaultAccept()), "application/json");
    // Qualities are whole thousandths: 1000 prints no q at all, 500 prints q=0.500, and 0 keeps
    // its entry with q=0.000 instead of dropping it.
    EXPECT_EQ(api::acceptHeaderValue({{api::AcceptableContentType::json(), 1000},
                                      {api::AcceptableContentType::other("text/plain"), 500},
                                      {api::AcceptableContentType::other("text/csv"), 0}}),
              "application/json, text/plain; q=0.500, text/csv; q=0.000");
    // 1000 is the top of the range, so 1001 is refused, not clamped.
    EXPECT_THROW(api::acceptHeaderValue({{api::AcceptableContentType::json(), 1001}}), std::invalid_argument);
}

TEST(RuntimeRequestBuilding, AcceptableContentTypeFromRawValue) {
    EXPECT_TRUE(api::AcceptableContentType::fromRawValue("APPLICATION/JSON").isJson());
    auto other = api::AcceptableContentType::fromRawValue("Text/Plain");
    EXPECT_FALSE(other.isJson());
    EXPECT_EQ(other.rawValue(), "Text/Plain");
    EXPECT_EQ(api::AcceptableContentType::allCases(), std::vector{api::AcceptableContentType::json()});
    // Equality follows the raw value.
    EXPECT_EQ(api::AcceptableContentType::other("application/json"), api::AcceptableContentType::json());
    // Only fromRawValue ignores case when it looks for JSON; other() keeps the spelling it was
    // given, so this value stays different from json().
    EXPECT_NE(api::AcceptableContentType::other("Application/JSON"), api::AcceptableContentType::json());
    EXPECT_NE(other, api::AcceptableContentType::other("text/plain"));
}

TEST(RuntimeRequestBuilding, PercentEncodingKeepsOnlyUnreservedCharacters) {
    EXPECT_EQ(api::percentEncode("a-Z_0.9~"), "a-Z_0.9~");
    // Escaping works on UTF-8 bytes, so é becomes the two escapes %C3%A9, and a space is %20, not
    // a plus sign.
    EXPECT_EQ(api::percentEncode("a b&c=d+e/é?#"), "a%20b%26c%3Dd%2Be%2F%C3%A9%3F%23");
    // A plus sign in a value must become %2B, since form decoders read a bare one as a space.
    EXPECT_EQ(api::encodeForm({{"grant_type", "refresh_token"}, {"token", "a+b c"}}),
              "grant_type=refresh_token&token=a%2Bb%20c");
}

TEST(RuntimeRequestBuilding, PathTemplates) {
    EXPECT_EQ(api::renderPath("/user/me"), "/user/me");
    // Arguments fill placeholders by position; the names in braces select nothing.
    EXPECT_EQ(api::renderPath("/items/{id}/parts/{part}", {"a b", "7"}), "/items/a%20b/parts/7");
    // Placeholders and arguments must match in number both ways, and a brace without its partner
    // is refused too.
    EXPECT_THROW(api::renderPath("/items/{id}"), std::invalid_argument);
    EXPECT_THROW(api::renderPath("/items", {"x"}), std::invalid_argument);
    EXPECT_THROW(api::renderPath("/items/{id", {"x"}), std::invalid_argument);
    EXPECT_THROW(api::renderPath("/items/}"), std::invalid_argument);
    // A dot segment would reach another endpoint once the server resolves it;
    // dots inside an argument, or an encoded one, name nothing else.
    EXPECT_THROW(api::renderPath("/v1/devices/{id}/revoke", {".."}), std::invalid_argument);
    EXPECT_THROW(api::renderPath("/v1/devices/{id}/revoke", {"."}), std::invalid_argument);
    // The slash is escaped to %2F, so "../x" remains one segment and is not a dot segment.
    EXPECT_EQ(api::renderPath("/v1/devices/{id}/revoke", {"../x"}), "/v1/devices/..%2Fx/revoke");
    EXPECT_EQ(api::renderPath("/v1/devices/{id}", {"..."}), "/v1/devices/...");
    EXPECT_EQ(api::renderPath("/v1/devices/{id}", {"a.b"}), "/v1/devices/a.b");
}

TEST(RuntimeRequestBuilding, ContentTypeMatching) {
    struct Row {
        std::optional<std::string> contentType;
        bool json;
    };
    const Row rows[] = {
        {std::nullopt, true},
        {"application/json", true},
        {"Application/JSON; charset=UTF-8", true},
        {"*/*", true},
        {"application/*", true},
        {"not a media type", true},  // unparsable counts as missing
        {"text/html; charset=utf-8", false},
        {"application/problem+json", false},
        {"application/jsonp", false},
        {"text/json", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(api::contentTypeMatchesJson(row.contentType), row.json) << row.contentType.value_or("(none)");
}

struct Query {
    std::string flow;
    std::optional<std::string> prompt;
    std::optional<std::int64_t> limit;
    std::optional<bool> link;
    std::optional<std::vector<std::string>> tags;
    API_FIELDS(Query, flow, prompt, limit, link, tags)
};

TEST(RuntimeRequestBuilding, QueryItemsInDeclarationOrderWithoutAbsentMembers) {
    std::string path = "/x";
    api::appendQuery(path, api::formPairs(Query{.flow = "f 1"}));
    EXPECT_EQ(path, "/x?flow=f%201");
    path = "/x";
    // A list gives one pair per element under the same key, and false or a negative number is
    // still a present value, so both are written.
    api::appendQuery(path, api::formPairs(Query{"f", "login", -3, false, std::vector<std::string>{"a", "b"}}));
    EXPECT_EQ(path, "/x?flow=f&prompt=login&limit=-3&link=false&tags=a&tags=b");
    struct Empty {
        std::optional<std::string> q;
        API_FIELDS(Empty, q)
    };
    // With no pairs the path stays untouched, without even a trailing question mark.
    path = "/x";
    api::appendQuery(path, api::formPairs(Empty{}));
    EXPECT_EQ(path, "/x");
}

}  // namespace
