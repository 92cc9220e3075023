#pragma once
// App paths that split routing may send around the tunnel. The rules only
// look at the text: they touch no file and resolve no link.
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ambrel::apps {

inline constexpr std::size_t maximumPathBytes = 1024;
inline constexpr std::size_t maximumApps = 64;

enum class AppPathError { unsupportedAppPath, systemAppNotAllowed };

std::string_view toString(AppPathError error) noexcept;

// The path without surrounding white space and trailing slashes, or why it
// cannot be used.
std::variant<std::string, AppPathError> normalize(std::string_view path);

// Whether either path is the other or lies inside it, comparing bytes.
bool contains(std::string_view container, std::string_view path) noexcept;

// At most 64 distinct paths, each already in its normal form.
bool validPolicy(const std::vector<std::string>& apps);

}  // namespace ambrel::apps
