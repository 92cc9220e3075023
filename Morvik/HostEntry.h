#pragma once
// The C++ side of the host's C entry (Morvik/Morvik.h): what it answers with
// at once, and how embedders and tests give the app-picker entry its
// process-wide AppRestartService before the first picker request.
//
// Thread safety: setAppRestartFactory only before the first picker request.
#include <functional>
#include <memory>
#include <string_view>

#include "Morvik/CoordinatorServices.h"

namespace Morvik {

inline constexpr std::string_view invalidRequestAnswer = "{\"error\":\"invalid_request\"}";
inline constexpr std::string_view acceptedAnswer = "{\"accepted\":true}";
inline constexpr std::string_view refusedAnswer = "{\"accepted\":false}";
inline constexpr long maxRequestBytes = 65536;

void setAppRestartFactory(std::function<std::shared_ptr<AppRestartService>()> factory);

}  // namespace Morvik
