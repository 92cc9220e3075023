#pragma once
// The processor architecture this program was built for, as the archive's
// manifest and the diagnostic reports name it ("x86_64", "aarch64").
#include <string_view>

namespace pindle {

#if defined(__x86_64__)
inline constexpr std::string_view architecture = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view architecture = "aarch64";
#else
inline constexpr std::string_view architecture = "unknown";
#endif

// Support reads archives and reports as the other platform's client writes
// them, so the platform word stays the product's.
inline constexpr std::string_view platform_name = "macos";

}  // namespace pindle
