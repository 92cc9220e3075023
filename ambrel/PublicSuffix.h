#pragma once
// The public suffix list, through libpsl with the system's list data.
#include <optional>
#include <string>
#include <string_view>

namespace ambrel::sites {

// The registrable domain of a lower-case name: its public suffix and the one
// label in front of it, under the list's rules including the implicit rule
// for unlisted top-level labels. Nothing for a name that is itself a public
// suffix, for a name that holds a NUL byte, and when no list could be loaded.
// The view points into `name`.
std::optional<std::string_view> registrableDomain(const std::string& name) noexcept;
// The same for a name of at most 253 bytes held anywhere: it is copied to
// the stack for libpsl, which reads to a NUL, rather than to the heap.
// Nothing for a longer name.
std::optional<std::string_view> registrableDomainIn(std::string_view name) noexcept;

// The two questions a policy asks of its names, answered with the fewest
// list lookups: each is exactly the answer registrableDomainIn gives, but libpsl's search for a
// registrable domain looks up every suffix of the name, longest first,
// while these look up one suffix and two.
// Whether registrableDomainIn(name) has a value: the name has two labels or
// more and is not itself a public suffix.
bool hasRegistrableDomain(std::string_view name) noexcept;
// Whether registrableDomainIn(name) is the whole name: the name is not a
// public suffix and what follows its first label is one.
bool isRegistrableDomain(std::string_view name) noexcept;

}  // namespace ambrel::sites
