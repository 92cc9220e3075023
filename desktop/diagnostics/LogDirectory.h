#pragma once
// Where the app's diagnostic logs live: HOME/Library/Logs/com.velkovpn.desktop.
// The host library's logs lie directly in it, the run journal in its
// sub-folders "runtime" and "runtime/incidents". Reads one environment
// variable and nothing else: it creates and checks nothing, and HOME is taken
// as it stands (callers check the folders they open). Thread-safe as far as
// getenv is, which holds while nobody changes the environment.
#include <filesystem>
#include <optional>

namespace pindle {

// Nothing when HOME is unset (an empty HOME counts as unset, since it would
// put the folder relative to the working directory).
std::optional<std::filesystem::path> log_directory();

}  // namespace pindle
