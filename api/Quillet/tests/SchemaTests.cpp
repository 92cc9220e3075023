// Writing and reading the account service's documents.

#include <gtest/gtest.h>

#include <unordered_set>

#include "api/Quillet/Schemas.h"

namespace {

namespace S = Quillet::Components::Schemas;
using api::Json;

// Tells whether the text decodes as T. Only a DecodingError becomes false; any other exception
// leaves the function and fails the test, so false means the decoder itself refused the document.
template <class T>
bool reads(const char* text) {
    try {
        api::fromJson<T>(Json::parse(text));
        return true;
    } catch (const api::DecodingError&) {
        return false;
    }
}

TEST(QuilletSchemas, OptionalMembersAreLeftOutWhenAbsent) {
    EXPECT_EQ(api::toJson(S::TmaAuthInput{"d", std::nullopt}), Json::parse(R"({"init_data":"d"})"));
    // JSON comparison treats 7 and 7.0 as equal numbers, so this checks the value and the key, not
    // how the number is spelled.
    EXPECT_EQ(api::toJson(S::TmaAuthInput{"d", 7}), Json::parse(R"({"init_data":"d","bot_id":7.0})"));
    EXPECT_EQ(api::toJson(S::GithubLoginInput{}), Json::object());
    EXPECT_EQ(api::toJson(S::GoogleLoginInput{}), Json::object());
    EXPECT_EQ(api::toJson(S::GithubAuthInput{}), Json::object());
    EXPECT_EQ(api::toJson(S::GoogleAuthInput{}), Json::object());
    // An explicit null reads the same as a missing member: both give the default, empty input.
    EXPECT_EQ(api::fromJson<S::GithubAuthInput>(Json::parse(R"({"state":null})")), S::GithubAuthInput{});
    EXPECT_EQ(api::fromJson<S::GoogleLoginInput>(Json::object()), S::GoogleLoginInput{});
}

TEST(QuilletSchemas, RequiredMembersAndNumberTypes) {
    EXPECT_FALSE(reads<S::ApiKeyListItem>(R"({"id":1,"name":"n","revoked":false,"created_at":1})"));
    EXPECT_TRUE(reads<S::PublicUserResponse>(R"({"id":1,"username":"u","image":"","created_at":1700000000,
      "has_telegram":true,"has_github":false,"has_google":false,"has_apple":false,"has_email":false})"));
    // A fraction is refused for this id, while the whole 1 in the case above is accepted.
    EXPECT_FALSE(reads<S::PublicUserResponse>(R"({"id":1.5,"username":"u","image":"","created_at":1,
      "has_telegram":true,"has_github":false,"has_google":false,"has_apple":false,"has_email":false})"));
    EXPECT_FALSE(reads<S::AdminUserListResponse>(R"({"users":[]})"));
    // The extra "unlisted" object inside a user does not fail the read, so these schemas tolerate
    // unknown members, unlike the closed documents in api/Tolvane/Coding.h.
    EXPECT_TRUE(reads<S::AdminUserListResponse>(R"({"total":1,"users":[{"id":1,"username":"u","image":"",
      "is_admin":false,"has_telegram":false,"has_github":false,"has_google":false,"has_apple":false,
      "has_email":false,"created_at":1,"unlisted":{"deep":true}}]})"));
    EXPECT_TRUE(reads<S::UserUpdateInput>(R"({"image":"i"})"));
    EXPECT_FALSE(reads<S::UserSearchResult>(R"({"id":1,"username":"u","image":"i"})"));
    // The id in this schema is a plain number, so 1.25 passes here although PublicUserResponse
    // refuses 1.5.
    EXPECT_TRUE(reads<S::TgAuthInput>(R"({"id":1.25,"first_name":"f","auth_date":2,"hash":"h"})"));
    // A top-level array must surface as a DecodingError; another exception type would escape
    // reads.
    EXPECT_FALSE(reads<S::ErrorResponse>("[]"));
}

TEST(QuilletSchemas, DiscoveryNeedsAllFourteenKeys) {
    auto document = Json::parse(R"({"issuer":"i","authorization_endpoint":"a","token_endpoint":"t",
    "revocation_endpoint":"r","token_endpoint_auth_methods_supported":["none"],"userinfo_endpoint":"u",
    "jwks_uri":"j","scopes_supported":[],"response_types_supported":["code"],"grant_types_supported":[],
    "subject_types_supported":[],"id_token_signing_alg_values_supported":["EdDSA"],"claims_supported":[],
    "code_challenge_methods_supported":["S256"]})");
    auto value = api::fromJson<S::OidcDiscoveryResponse>(document);
    EXPECT_EQ(value.code_challenge_methods_supported, std::vector<std::string>{"S256"});
    EXPECT_EQ(api::toJson(value), document);
    // Each pass removes one key from a fresh copy, so a failure can be put down to that key alone,
    // and the object being iterated is never changed. The key is printed when the expected throw
    // is missing.
    for (const auto& [key, unused] : document.items()) {
        auto missing = document;
        missing.erase(key);
        EXPECT_THROW(api::fromJson<S::OidcDiscoveryResponse>(missing), api::DecodingError) << key;
    }
}

TEST(QuilletSchemas, FreeFormKeysAreHeldAsRead) {
    auto keys = api::fromJson<S::JwksResponse>(Json::parse(R"({"keys":[]})"));
    EXPECT_TRUE(keys.keys.empty());
    // The null and the array must both survive the round trip. A null here is data to keep, unlike
    // an absent optional member, which is left out on writing.
    auto document = Json::parse(R"({"keys":[{"kty":"OKP","crv":"Ed25519","x":"abc","use":null,"n":[1,2]}]})");
    auto read = api::fromJson<S::JwksResponse>(document);
    EXPECT_EQ(api::toJson(read), document);
    // Free-form covers the contents of a key, not its shape: an entry that is no object is
    // refused.
    EXPECT_THROW(api::fromJson<S::JwksResponse>(Json::parse(R"({"keys":[1]})")), api::DecodingError);
}

TEST(QuilletSchemas, ValuesCompareAndHashByMembers) {
    S::UserResponse a{.id = 1, .tg_id = 2.0, .username = "u", .created_at = 0.0};
    S::UserResponse b = a;
    // 0.0 and -0.0 compare equal but differ in their bits, so a hash taken over the raw bytes
    // would break the rule that equal values hash alike.
    b.created_at = -0.0;  // numerically equal
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<S::UserResponse>{}(a), std::hash<S::UserResponse>{}(b));
    b.tg_id.reset();
    EXPECT_NE(a, b);
    // The two groups are built separately with equal nested members, so the set shrinks to one
    // only if hashing and equality both go by the contents of the member list.
    std::unordered_set<S::GroupResponse> groups{{.id = 1, .members = {{.id = 2}}}, {.id = 1, .members = {{.id = 2}}}};
    EXPECT_EQ(groups.size(), 1u);
}

}  // namespace
