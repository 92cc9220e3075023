/*
 * Screens a URL by its text alone, then hands it to a detached xdg-open.
 */
#include "platform/UrlOpener.h"

#include <string>

#include "platform/DetachedLaunch.h"
#include "platform/SystemRoot.h"

namespace platform {

bool isWebURL(std::string_view url) {
    std::string_view rest;
    if (url.substr(0, 8) == "https://") {
        rest = url.substr(8);
    } else if (url.substr(0, 7) == "http://") {
        rest = url.substr(7);
    } else {
        return false;
    }
    if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') return false;
    // Unsigned, so UTF-8 bytes from 0x80 up don't turn negative and count as blanks.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return false;
    return url.size() <= 8192;
}

bool openWebURL(std::string_view url) {
    if (!isWebURL(url)) return false;
    return launchDetached(toolPath("/usr/bin/xdg-open"), {std::string(url)});
}

}  // namespace platform
