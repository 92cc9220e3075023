/*
 * Builds the addresses of the support chat and of a few website pages, and opens an address in the
 * user's default application. The two builders answer either an address or a short error code and
 * launch nothing, so the caller passes their result on to the opener.
 */
#include "desktop/app/Support.h"

#include <gio/gio.h>

#include <array>
#include <utility>

#include "Brisko/Brand.h"
#include "desktop/app/Shell.h"

#ifndef WRENFIELD_SUPPORT_CHAT
// A setting of the build; the page's QR code reads the same value.
#define WRENFIELD_SUPPORT_CHAT "https://t.me/velkovpn_support_bot"
#endif

namespace wrenfield::support {
namespace {

// Counts Unicode scalar values; invalid UTF-8 counts one per byte.
std::size_t scalar_count(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char c : text) {
        // Bytes of the form 10xxxxxx continue a character and are skipped. "Привет" is 12 bytes
        // long but counts as 6.
        if ((c & 0xC0) != 0x80) ++count;
    }
    return count;
}

bool is_unicode_space(std::string_view text, std::size_t at, std::size_t* length) {
    // The remaining length bounds the read, so a character cut off at the end is reported as
    // incomplete. Malformed and incomplete input isn't a space, which makes the draft count as not
    // blank.
    gunichar c = g_utf8_get_char_validated(text.data() + at, static_cast<gssize>(text.size() - at));
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return false;
    *length = static_cast<std::size_t>(g_utf8_next_char(text.data() + at) - (text.data() + at));
    return g_unichar_isspace(c) || c == 0x85;  // White_Space: Z* separators, controls 9-13 and 0x85
}

// Steps by whole characters, not bytes. Empty text is blank.
bool blank(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        std::size_t length = 0;
        if (!is_unicode_space(text, at, &length)) return false;
        at += length;
    }
    return true;
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> pages = {{
    {"changelog-ru", "/changelog/?utm_source=desktop_app"},
    {"changelog-en", "/en/changelog/?utm_source=desktop_app"},
    {"request-feature", "/changelog/?utm_source=desktop_app#request"},
    {"request-devices", "/billing?utm_source=desktop_app#request-devices"},
    {"request-location", "/billing?utm_source=desktop_app#request-location"},
    {"request-dedicated-ip", "/billing?utm_source=desktop_app#request-dedicated-ip"},
}};

}  // namespace

std::string form_urlencode(std::string_view value) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size() * 3);
    // Works on the UTF-8 bytes: "a b&" becomes "a+b%26" and "ё" becomes "%D1%91". The unsigned
    // type matters, as a negative char would index outside the digit table.
    for (unsigned char c : value) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    return out;
}

std::string support_chat_address() { return WRENFIELD_SUPPORT_CHAT; }

Address support_address(std::string_view draft) {
    // The limit applies to characters before encoding, and a draft of exactly that length passes.
    // A blank draft opens the chat with no text parameter; any other is sent untrimmed.
    if (scalar_count(draft) > draft_limit) return {std::nullopt, "message_too_long"};
    std::string url = support_chat_address();
    if (!blank(draft)) url += "?text=" + form_urlencode(draft);
    return {url, std::nullopt};
}

// Names must match the table exactly. The caller's text only selects a row and never becomes part
// of the address.
Address web_page_address(std::string_view page) {
    for (const auto& [name, path] : pages) {
        if (name == page) return {Brisko::Brand::websiteOrigin() + std::string(path), std::nullopt};
    }
    return {std::nullopt, "invalid_page"};
}

std::optional<std::string> open_external_url(const std::string& url) {
    GError* error = nullptr;
    GAppLaunchContext* context = g_app_launch_context_new();
    // Has to precede the launch, because the started application takes its environment from this
    // context.
    unset_web_process_environment(context);
    const gboolean launched = g_app_info_launch_default_for_uri(url.c_str(), context, &error);
    g_object_unref(context);
    g_clear_error(&error);
    if (!launched) return std::string("open_failed");
    return std::nullopt;
}

}  // namespace wrenfield::support
