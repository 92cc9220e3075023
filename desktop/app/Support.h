#pragma once
// Opening outside addresses for the page: the support chat with a drafted
// message and six fixed pages of the maker's web site. The opener is the
// desktop's default handler for the address's scheme, started through GIO
// (it returns once the handler has started, never waiting for a browser to
// exit), with the address as one exact argument.
//
// Thread safety: form_urlencode and the address builders are pure;
// open_external_url runs on the main thread.
// Failure: "message_too_long", "invalid_page", "open_failed" as stable codes.
// Limits: a draft of at most 1,500 Unicode scalar values.
#include <optional>
#include <string>
#include <string_view>

namespace wrenfield::support {

inline constexpr std::size_t draft_limit = 1500;

// The application/x-www-form-urlencoded serialiser of one value: ASCII
// letters, digits and "*-._" stay, a space becomes "+", every other UTF-8
// byte "%XX" in upper-case hex.
std::string form_urlencode(std::string_view value);

// The support chat's address, a build setting shared with the page's QR code.
std::string support_chat_address();

// The address open_support opens for a draft, or the error code.
struct Address {
    std::optional<std::string> url;
    std::optional<std::string> error;
};
Address support_address(std::string_view draft);
Address web_page_address(std::string_view page);

// Nothing on success, else "open_failed".
std::optional<std::string> open_external_url(const std::string& url);

}  // namespace wrenfield::support
