#pragma once
// The moves of an update's swap: the app bundle and the helper's install
// folder between their places and the stage. On one file system a move is
// one rename. When the stage and /Applications lie on different file
// systems (rename fails with EXDEV) the tree is copied beside its
// destination under a temporary name, flushed, renamed into place, and only
// then is the source removed, so at every moment one whole copy exists at
// the source or at the destination: a crash or a failure leaves the source
// whole until the destination is whole, which is what the roll-back needs.
//
// The copy keeps owners, modes and times, makes links as links (never
// followed), and refuses devices, pipes and sockets. It runs as root on
// trees that passed the update's checks or that root installed.
//
// Thread safety: none of its own; one update worker moves at a time.
// Failures: std::system_error with the failing call's errno. A failed copy
// is removed again and the source left untouched; when the source cannot be
// set aside after the copy is in place, both exist and the error passes on.
#include <filesystem>

namespace SentrelKit::MacUpdateMove {

// Moves `from` to `to`, which must not exist (as rename: an empty folder at
// `to` is replaced).
void move(const std::filesystem::path& from, const std::filesystem::path& to);

// Where a move across file systems copies to before its rename into place:
// a hidden sibling of `to`. A copy left by a crash is removed by the next
// move to `to` and by removeLeftovers.
std::filesystem::path partialCopy(const std::filesystem::path& to);
// Where the source of such a move is renamed to before it is deleted: a
// hidden sibling of `from`.
std::filesystem::path movedSource(const std::filesystem::path& from);

// Removes what a crashed move left beside a place (a partial copy to it, a
// moved source from it); errors are ignored.
void removeLeftovers(const std::filesystem::path& place);

}  // namespace SentrelKit::MacUpdateMove
