#pragma once
// The helper's test of a path it is about to trust: the final component,
// taken without following a link, must be of the expected type (a folder or
// a regular file; never a link, socket, device or pipe), owned by the given
// user, and writable by nobody else (no group or other write bit). Parent
// folders are not inspected: set-up made them. Stateless, any thread.
#include <sys/types.h>
#include <filesystem>

namespace SentrelKit::OwnedPath {

// Returns when the path passes; every deviation, a missing path included,
// throws HelperFailureException(setupRequired) with no detail of which.
void check(const std::filesystem::path& path, bool directory, uid_t uid);

}  // namespace SentrelKit::OwnedPath
