#pragma once
// Where the app's diagnostic logs live: HOME/Library/Logs/com.velkovpn.desktop.
// The host library's logs lie directly in it, the run journal in its
// sub-folders "runtime" and "runtime/incidents". The home is the product's one
// home folder (platform::homeFolder); nothing is created or checked here
// (callers check the folders they open). Thread-safe as far as getenv is,
// which holds while nobody changes the environment.
#include <filesystem>
#include <optional>

namespace pindle {

// Nothing when the user has no home folder.
std::optional<std::filesystem::path> log_directory();

}  // namespace pindle
