/*
 * Builds the app's compiled-in description from the brand constants and keeps one copy for the
 * whole process. The version text is split and checked first, then the windows are listed, and the
 * page origins are set before the content-security policy that is derived from them. The first
 * call of config() builds the description unless set_config() has already stored one, and later
 * calls return that same object.
 */
#include "desktop/app/AppConfig.h"

#include <charconv>
#include <memory>
#include <stdexcept>

#include "Brisko/Brand.h"
#include "desktop/app/ui/AssetServer.h"

namespace wrenfield {
namespace {

// The pointer lives on the heap and is not deleted at exit, so the configuration stays readable
// while other static objects are being destroyed.
std::unique_ptr<AppConfig>& stored() {
    static auto* config = new std::unique_ptr<AppConfig>();
    return *config;
}

// from_chars stops at the first character that is no digit, so the end check is what refuses
// "3-beta" or "3.4" as a patch number. Empty text, a negative number and one too large for int
// throw as well.
int parse_part(std::string_view text) {
    int value = -1;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || text.empty() || value < 0)
        throw std::runtime_error("the version is not a semantic version");
    return value;
}

}  // namespace

// Returns nullptr for an unknown label. The pointer leads into the windows vector and lasts only
// as long as this AppConfig and that vector stay unchanged.
const WindowDefinition* AppConfig::window(std::string_view label) const {
    for (const auto& w : windows) {
        if (w.label == label) return &w;
    }
    return nullptr;
}

AppConfig AppConfig::build() {
    AppConfig c;
    c.product_name = std::string(Brisko::Brand::asciiName);
    c.identifier = std::string(Brisko::Brand::bundleId);
    const std::string_view version = Brisko::Brand::version;
    const auto first = version.find('.');
    // With no first dot the search starts at npos itself, since npos + 1 would wrap to 0. For
    // "1.4.12" the dots are at 1 and 3, which gives the parts "1", "4" and "12".
    const auto second = version.find('.', first == std::string_view::npos ? first : first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos)
        throw std::runtime_error("the version is not a semantic version");
    c.version_major = parse_part(version.substr(0, first));
    c.version_minor = parse_part(version.substr(first + 1, second - first - 1));
    c.version_patch = parse_part(version.substr(second + 1));

    const std::string name(Brisko::Brand::displayName);
    // Fields left out keep the defaults of WindowDefinition, so "settings" and "welcome" are not
    // created at start.
    c.windows = {
        WindowDefinition{.label = "main",
                         .title = name,
                         .width = 380,
                         .height = 440,
                         .created_at_start = true,
                         .centred = false,
                         .decorations = false,
                         .title_bar = TitleBarStyle::standard,
                         .title_hidden = false,
                         .transparent = true,
                         .minimizable = false,
                         .always_on_top = true,
                         .all_workspaces = true,
                         .skip_taskbar = true,
                         .accepts_first_mouse = true},
        WindowDefinition{.label = "settings",
                         .title = name + " Settings",
                         .width = 720,
                         .height = 420,
                         .centred = true,
                         .decorations = true,
                         .title_bar = TitleBarStyle::overlay,
                         .title_hidden = true,
                         .transparent = false},
        WindowDefinition{.label = "welcome",
                         .title = name,
                         .width = 480,
                         .height = 560,
                         .centred = true,
                         .decorations = true,
                         .title_bar = TitleBarStyle::overlay,
                         .title_hidden = true,
                         .transparent = true},
    };

    // The command bridge is a script message handler, not a fetch, so
    // connect-src names only the two service origins the page contacts; the
    // page has the same two compiled in.
    c.page_origins = {VELKO_PAGE_SERVICE_ORIGIN, VELKO_PAGE_ANALYTICS_ORIGIN};
    // Must follow the assignment of page_origins, which it reads.
    c.content_security_policy = assets::content_security_policy(c.page_origins);
#ifndef VELKO_RELEASE
    c.developer_extras = true;
#endif
    return c;
}

// The first call may build and therefore throw. The reference is valid until set_config() replaces
// the object.
const AppConfig& config() {
    if (!stored()) stored() = std::make_unique<AppConfig>(AppConfig::build());
    return *stored();
}

// Destroys the configuration stored before, so it belongs ahead of any code that holds a reference
// from config().
void set_config(AppConfig config) { stored() = std::make_unique<AppConfig>(std::move(config)); }

}  // namespace wrenfield
