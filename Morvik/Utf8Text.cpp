/*
 * Checks text with GLib and returns a copy in which invalid bytes become U+FFFD.
 */
#include "Morvik/Utf8Text.h"

#include <glib.h>

#include <memory>

namespace Morvik {

bool isValidUtf8(std::string_view bytes) { return g_utf8_validate_len(bytes.data(), bytes.size(), nullptr) != FALSE; }

std::string repairedUtf8(std::string_view bytes) {
    if (isValidUtf8(bytes)) return std::string(bytes);
    // The pointer frees GLib's new string with g_free after it is copied.
    std::unique_ptr<gchar, decltype(&g_free)> made(g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size())),
                                                   g_free);
    return made ? std::string(made.get()) : std::string();
}

}  // namespace Morvik
