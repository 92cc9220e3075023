#include "ambrel/SiteRequests.h"

namespace ambrel::sites {

std::string answer(std::optional<std::string_view>) { return "null"; }

}  // namespace ambrel::sites
