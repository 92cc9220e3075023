#include "ambrel/PublicSuffix.h"

#include <libpsl.h>

#include <cstring>

namespace ambrel::sites {

namespace {

// Loaded once for the process and only read afterwards, which libpsl allows
// from any number of threads. The newer of the distribution's list file and
// the list built into libpsl wins; it is never released.
const psl_ctx_t* suffixList() noexcept {
    static const psl_ctx_t* const list = [] {
        const psl_ctx_t* latest = psl_latest(nullptr);
        return latest != nullptr ? latest : psl_builtin();
    }();
    return list;
}

}  // namespace

std::optional<std::string_view> registrableDomain(const std::string& name) noexcept {
    const psl_ctx_t* list = suffixList();
    // libpsl reads up to the first NUL, which would judge only a prefix.
    if (list == nullptr || name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
    const char* domain = psl_registrable_domain(list, name.c_str());
    if (domain == nullptr) return std::nullopt;
    std::size_t offset = static_cast<std::size_t>(domain - name.c_str());
    return std::string_view(name).substr(offset);
}

std::optional<std::string_view> registrableDomainIn(std::string_view name) noexcept {
    constexpr std::size_t longest = 253;
    const psl_ctx_t* list = suffixList();
    if (list == nullptr || name.empty() || name.size() > longest) return std::nullopt;
    if (std::memchr(name.data(), '\0', name.size()) != nullptr) return std::nullopt;
    char copy[longest + 1];
    std::memcpy(copy, name.data(), name.size());
    copy[name.size()] = '\0';
    const char* domain = psl_registrable_domain(list, copy);
    if (domain == nullptr) return std::nullopt;
    return name.substr(static_cast<std::size_t>(domain - copy));
}

}  // namespace ambrel::sites
