#pragma once
// Unpacks an update archive (ZIP) into an empty folder, as root, without
// letting any entry decide where a byte lands outside that folder.
//
// Every entry is created relative to an opened folder descriptor, each path
// component opened with O_NOFOLLOW and each new file or link made with
// O_EXCL semantics, so nothing is written through a symbolic link, whether
// the archive made it or something else put it there. Before anything is
// written, the central directory must hold at most `maxEntries` entries
// declaring at most `maxBytes` in all, and every name must be relative, with
// no empty, "." or ".." component, and unique. Only folders, regular files
// and symbolic links are made; a link only when its target stays inside the
// tree (relative, not the root itself, no ".." above it), also when followed
// through the archive's other links (linkResolvesInside); every link is
// judged before anything is written. Set-user-id,
// set-group-id and sticky bits, devices, FIFOs and sockets are refused; no
// owner or time is restored, only the permission bits. A member that yields
// more than its declared size, less than it, or fails its CRC is refused.
//
// Failures: every refusal, and an archive that cannot be read, throws
// Brisko::UpdateError(updateInvalid); a failure to write the output
// (a full disk, say) throws std::system_error. What was written before a
// failure stays; the caller removes the folder. Stateless; any thread; blocks.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace SentrelKit::UpdateArchive {

struct Limits {
    std::uint64_t maxEntries = 20'000;
    std::uint64_t maxBytes = 4'000'000'000;
    // The bytes all members may declare are also at most the archive's own
    // size times expansionFactor plus expansionAllowance: staging made sure
    // of five times the archive and 500 MB free, and an archive of a few
    // megabytes must not unpack to gigabytes. expansionFactor is at least 1.
    std::uint64_t expansionFactor = 4;
    std::uint64_t expansionAllowance = 400'000'000;
};

void extract(const std::filesystem::path& archive, const std::filesystem::path& destination, Limits limits = {});

// The link rule shared with the tree check: whether a symbolic link whose
// parent lies at `parent` (names below the tree's root, "" for the root)
// with this target stays inside the tree and names something below its root.
// Lexical: it does not know the tree's other links.
bool linkStaysInside(std::string_view parent, std::string_view target);

// The tree's symbolic links: each link's path below the root, its target.
using LinkTable = std::map<std::string, std::string>;
// The kernel's bound on links followed in one lookup.
inline constexpr int maxLinksPerLookup = 40;

// Whether the link at `link` (a key of `links`), followed as the kernel will
// follow it, through the other links of the tree wherever its target names
// one, ends below the tree's root without ever climbing above it. A target
// that climbs ".." out of a name that is itself a link climbs from where
// that link leads (d/e/l2 -> ".." and l1 -> "d/e/l2/../../.." leave the tree
// though each looks inside). A loop, or more than maxLinksPerLookup links,
// fails.
bool linkResolvesInside(std::string_view link, const LinkTable& links);

}  // namespace SentrelKit::UpdateArchive
