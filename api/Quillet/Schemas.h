/*
 * Declares the records that the account service's JSON and form documents are read into and
 * written from. A struct holds plain public members and then names them again, in the same order,
 * in API_FIELDS, which is how the coding layer learns of them; a new or renamed member has to
 * change in both places. Callers and tests also fill these structs by position, so moving a member
 * silently shifts values between neighbours of the same type. The numeric and bool defaults only
 * give a freshly built struct defined values: on reading, a missing required member is an error
 * and never falls back to its default. List records stand below their element types, which must be
 * declared first.
 */
#pragma once
// The account service's documents (Components.Schemas). Keys are the member
// names as written; the coding rules are those of api/runtime/Coding.h:
// required members always written and required on reading, absent optionals
// left out, unlisted keys ignored. Integers are signed 64-bit, numbers
// (time stamps included) doubles.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/runtime/Coding.h"

namespace Quillet::Components::Schemas {

using std::int64_t;
using std::optional;
using std::string;
using std::vector;

// ---- sign-in, tokens and the current user ----

struct ErrorResponse {
    string message;
    API_FIELDS(ErrorResponse, message)
};

// The outside identities are optional and may be missing one by one. The strings image and
// telegram are required, so having none is written as "" and not by leaving the key out.
struct UserResponse {
    int64_t id = 0;
    optional<double> tg_id;
    optional<double> gh_id;
    string username;
    string image;
    string telegram;
    bool email_login_available = false;
    optional<string> login_email;
    optional<string> google_email;
    bool google_email_verified = false;
    bool has_apple = false;
    optional<string> apple_email;
    string role;
    bool is_admin = false;
    double created_at = 0;
    double updated_at = 0;
    API_FIELDS(UserResponse, id, tg_id, gh_id, username, image, telegram, email_login_available, login_email,
               google_email, google_email_verified, has_apple, apple_email, role, is_admin, created_at, updated_at)
};

// Sent as a form.
struct OidcTokenInput {
    // The one required member. An input with nothing else set goes out as
    // grant_type=refresh_token, so which of the optionals belong to a grant is for the caller to
    // know.
    string grant_type;
    optional<string> code;
    optional<string> redirect_uri;
    optional<string> refresh_token;
    optional<string> client_id;
    optional<string> client_secret;
    optional<string> code_verifier;
    // A form is written in this order, and the request tests compare it as text, so reordering the
    // list changes the bytes sent.
    API_FIELDS(OidcTokenInput, grant_type, code, redirect_uri, refresh_token, client_id, client_secret, code_verifier)
};

// Required means present, not filled: "scope":"" reads, while an answer without scope fails. As a
// double, expires_in also takes a fraction such as 60.5.
struct OidcTokenResponse {
    string access_token;
    string token_type;
    double expires_in = 0;
    optional<string> id_token;
    optional<string> refresh_token;
    string scope;
    API_FIELDS(OidcTokenResponse, access_token, token_type, expires_in, id_token, refresh_token, scope)
};

// Sent as a form.
struct OidcRevokeInput {
    string client_id;
    string token;
    API_FIELDS(OidcRevokeInput, client_id, token)
};

// The members may be empty but not missing: an error code with "" for the other two reads.
struct OidcErrorResponse {
    string error;
    string error_description;
    string message;
    API_FIELDS(OidcErrorResponse, error, error_description, message)
};

struct TokenResponse {
    string access_token;
    API_FIELDS(TokenResponse, access_token)
};

struct TmaAuthInput {
    string init_data;
    optional<double> bot_id;
    API_FIELDS(TmaAuthInput, init_data, bot_id)
};

// ---- users ----

struct UserUpdateInput {
    // Has no absent state, so an update always sends an image; a default-built input writes
    // "image":"". An unset telegram is left out instead.
    string image;
    optional<string> telegram;
    API_FIELDS(UserUpdateInput, image, telegram)
};

// Linked accounts show only as flags here, without the provider ids and e-mail addresses that
// UserResponse carries. Adding such a member would put it in the public record.
struct PublicUserResponse {
    int64_t id = 0;
    string username;
    string image;
    double created_at = 0;
    bool has_telegram = false;
    bool has_github = false;
    bool has_google = false;
    bool has_apple = false;
    bool has_email = false;
    API_FIELDS(PublicUserResponse, id, username, image, created_at, has_telegram, has_github, has_google, has_apple,
               has_email)
};

// Adds is_admin and login_email to what PublicUserResponse holds, and places created_at last
// instead of fourth, so the two cannot share a positional initialiser.
struct AdminUserSummary {
    int64_t id = 0;
    string username;
    string image;
    bool is_admin = false;
    bool has_telegram = false;
    bool has_github = false;
    bool has_google = false;
    bool has_apple = false;
    bool has_email = false;
    optional<string> login_email;
    double created_at = 0;
    API_FIELDS(AdminUserSummary, id, username, image, is_admin, has_telegram, has_github, has_google, has_apple,
               has_email, login_email, created_at)
};

struct AdminUserListResponse {
    vector<AdminUserSummary> users;
    // A number of its own: nothing here ties it to users.size().
    int64_t total = 0;
    API_FIELDS(AdminUserListResponse, users, total)
};

struct UserSearchResult {
    int64_t id = 0;
    string username;
    string image;
    string telegram;
    API_FIELDS(UserSearchResult, id, username, image, telegram)
};

// ---- groups ----

struct GroupMemberResponse {
    int64_t id = 0;
    // The number GroupMemberInput asks for. It has the same type as id, so the compiler will not
    // catch a mix-up.
    int64_t auth_user_id = 0;
    string username;
    string image;
    string telegram;
    double created_at = 0;
    API_FIELDS(GroupMemberResponse, id, auth_user_id, username, image, telegram, created_at)
};

struct GroupResponse {
    int64_t id = 0;
    string slug;
    string name;
    // May be empty but not missing, and one member that cannot be read fails the whole group.
    vector<GroupMemberResponse> members;
    double created_at = 0;
    double updated_at = 0;
    API_FIELDS(GroupResponse, id, slug, name, members, created_at, updated_at)
};

struct GroupInput {
    string slug;
    string name;
    API_FIELDS(GroupInput, slug, name)
};

struct GroupMemberInput {
    string slug;
    int64_t auth_user_id = 0;
    API_FIELDS(GroupMemberInput, slug, auth_user_id)
};

// ---- API keys ----

struct ApiKeyCreateInput {
    string name;
    API_FIELDS(ApiKeyCreateInput, name)
};

struct ApiKeyCreateResponse {
    int64_t id = 0;
    // Of the key records that come back, only this one holds the key text; ApiKeyListItem has
    // none, so a caller that drops it here cannot find it in the list.
    string key;
    string name;
    double created_at = 0;
    API_FIELDS(ApiKeyCreateResponse, id, key, name, created_at)
};

struct ApiKeyListItem {
    int64_t id = 0;
    string name;
    bool revoked = false;
    // Required as well: an item without it fails to read, even if the key has no use to report.
    double last_used_at = 0;
    double created_at = 0;
    API_FIELDS(ApiKeyListItem, id, name, revoked, last_used_at, created_at)
};

struct ApiKeyListResponse {
    vector<ApiKeyListItem> keys;
    API_FIELDS(ApiKeyListResponse, keys)
};

struct ApiKeyDeleteInput {
    int64_t id = 0;
    API_FIELDS(ApiKeyDeleteInput, id)
};

struct ApiKeyValidateInput {
    string key;
    API_FIELDS(ApiKeyValidateInput, key)
};

struct ApiKeyValidateResponse {
    int64_t user_id = 0;
    API_FIELDS(ApiKeyValidateResponse, user_id)
};

// ---- sign-in through outside providers ----

struct GithubLoginInput {
    optional<string> state;
    API_FIELDS(GithubLoginInput, state)
};

// No member is required and nothing excludes code and error together, so a reader must test which
// of them is set.
struct GithubAuthInput {
    optional<string> code;
    optional<string> error;
    optional<string> state;
    optional<string> setup_action;
    // A double is exact for whole numbers up to 2^53 = 9007199254740992; 9007199254740993 would
    // round to that.
    optional<double> installation_id;
    API_FIELDS(GithubAuthInput, code, error, state, setup_action, installation_id)
};

struct GoogleLoginInput {
    optional<string> state;
    API_FIELDS(GoogleLoginInput, state)
};

struct GoogleAuthInput {
    optional<string> code;
    optional<string> error;
    optional<string> state;
    API_FIELDS(GoogleAuthInput, code, error, state)
};

struct GithubTokenInput {
    // A double, while ApiKeyValidateResponse::user_id is an int64_t: passing a variable from one
    // to the other inside braces is a narrowing error and needs a cast.
    double user_id = 0;
    API_FIELDS(GithubTokenInput, user_id)
};

struct GithubTokenResponse {
    string access_token;
    string username;
    double gh_id = 0;
    API_FIELDS(GithubTokenResponse, access_token, username, gh_id)
};

// Telegram's hash covers the fields that were received, so an absent optional must stay absent and
// not turn into "".
struct TgAuthInput {
    double id = 0;
    string first_name;
    optional<string> last_name;
    optional<string> username;
    optional<string> photo_url;
    double auth_date = 0;
    string hash;
    API_FIELDS(TgAuthInput, id, first_name, last_name, username, photo_url, auth_date, hash)
};

// ---- OpenID Connect ----

struct OidcDiscoveryResponse {
    string issuer;
    string authorization_endpoint;
    string token_endpoint;
    string revocation_endpoint;
    vector<string> token_endpoint_auth_methods_supported;
    string userinfo_endpoint;
    string jwks_uri;
    vector<string> scopes_supported;
    vector<string> response_types_supported;
    vector<string> grant_types_supported;
    vector<string> subject_types_supported;
    vector<string> id_token_signing_alg_values_supported;
    vector<string> claims_supported;
    vector<string> code_challenge_methods_supported;
    API_FIELDS(OidcDiscoveryResponse, issuer, authorization_endpoint, token_endpoint, revocation_endpoint,
               token_endpoint_auth_methods_supported, userinfo_endpoint, jwks_uri, scopes_supported,
               response_types_supported, grant_types_supported, subject_types_supported,
               id_token_signing_alg_values_supported, claims_supported, code_challenge_methods_supported)
};

struct JwksResponse {
    // Kept as raw objects because the members of a key depend on its type: RSA has n and e,
    // elliptic curves have crv, x and y.
    vector<api::JsonObject> keys;
    API_FIELDS(JwksResponse, keys)
};

struct OidcAuthorizeInput {
    // Comes first although optional, so a positional initialiser must begin with it; name the
    // members to leave it out.
    optional<string> prompt;
    string response_type;
    string client_id;
    string redirect_uri;
    string scope;
    string state;
    optional<string> nonce;
    optional<string> code_challenge;
    // Not tied to code_challenge here. By the PKCE standard, a challenge without a method counts
    // as "plain".
    optional<string> code_challenge_method;
    API_FIELDS(OidcAuthorizeInput, prompt, response_type, client_id, redirect_uri, scope, state, nonce, code_challenge,
               code_challenge_method)
};

struct OidcUserInfoResponse {
    string sub;
    string preferred_username;
    string picture;
    string telegram;
    string policy;
    API_FIELDS(OidcUserInfoResponse, sub, preferred_username, picture, telegram, policy)
};

}  // namespace Quillet::Components::Schemas
