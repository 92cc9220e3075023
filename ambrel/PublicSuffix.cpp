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

constexpr std::size_t longestName = 253;

// The name as libpsl reads it, copied to `copy` with its NUL; false where
// registrableDomainIn would give nothing before asking the list.
bool terminated(std::string_view name, char (&copy)[longestName + 1]) noexcept {
    if (name.empty() || name.size() > longestName) return false;
    if (std::memchr(name.data(), '\0', name.size()) != nullptr) return false;
    std::memcpy(copy, name.data(), name.size());
    copy[name.size()] = '\0';
    return true;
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
    const psl_ctx_t* list = suffixList();
    char copy[longestName + 1];
    if (list == nullptr || !terminated(name, copy)) return std::nullopt;
    const char* domain = psl_registrable_domain(list, copy);
    if (domain == nullptr) return std::nullopt;
    return name.substr(static_cast<std::size_t>(domain - copy));
}

// libpsl finds a registrable domain by walking the name's suffixes from the
// whole name down, stopping at the first that is a public suffix, and gives
// the suffix one label longer. A name that is not a public suffix, with a
// suffix after it, therefore has one; it is the whole name exactly when the
// suffix after the first label is where the walk stops.
bool hasRegistrableDomain(std::string_view name) noexcept {
    const psl_ctx_t* list = suffixList();
    char copy[longestName + 1];
    if (list == nullptr || name.starts_with('.') || !terminated(name, copy)) return false;
    if (name.find('.') == std::string_view::npos) return false;
    return psl_is_public_suffix(list, copy) == 0;
}

bool isRegistrableDomain(std::string_view name) noexcept {
    const psl_ctx_t* list = suffixList();
    char copy[longestName + 1];
    if (list == nullptr || name.starts_with('.') || !terminated(name, copy)) return false;
    const std::size_t dot = name.find('.');
    if (dot == std::string_view::npos) return false;
    return psl_is_public_suffix(list, copy) == 0 && psl_is_public_suffix(list, copy + dot + 1) != 0;
}

}  // namespace ambrel::sites
