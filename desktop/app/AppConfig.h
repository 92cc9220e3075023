#pragma once
// The fixed description of the app that the shell reads once at start: its
// identity, the three window definitions and the pages' content-security
// policy. Compiled in; no file is read.
//
// Thread safety: built once, read-only afterwards; readable from any thread.
// Failure: build() throws std::runtime_error when a value does not check
// (the version does not parse); start-up reports that and exits 101.
// Limits: exactly the windows "main", "settings" and "welcome".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app/ui/AssetServer.h"

namespace wrenfield {

enum class TitleBarStyle { standard, overlay };

struct WindowDefinition {
    std::string label;
    std::string title;
    double width = 0;  // inner size in points
    double height = 0;
    bool created_at_start = false;
    bool centred = false;
    bool decorations = true;
    TitleBarStyle title_bar = TitleBarStyle::standard;
    bool title_hidden = false;
    bool transparent = false;
    bool minimizable = true;
    bool always_on_top = false;
    bool all_workspaces = false;
    bool skip_taskbar = true;
    bool accepts_first_mouse = false;
};

struct AppConfig {
    std::string product_name;
    std::string identifier;
    int version_major = 0;
    int version_minor = 0;
    int version_patch = 0;
    std::vector<WindowDefinition> windows;
    assets::PolicyOrigins page_origins;
    std::string content_security_policy;
    bool developer_extras = false;

    const WindowDefinition* window(std::string_view label) const;

    static AppConfig build();
};

// The one origin of the app's own pages.
inline constexpr std::string_view app_scheme = "velko";
inline constexpr std::string_view app_host = "app";
inline constexpr std::string_view app_origin = "velko://app";
inline constexpr std::string_view app_page = "velko://app/index.html";

// The configuration built at start, once set.
const AppConfig& config();
void set_config(AppConfig config);

}  // namespace wrenfield
