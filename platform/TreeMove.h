#pragma once
// Moves a file tree (an app bundle, the helper's install folder) to a new
// place, also across file systems. On one file system a move is one rename.
// When rename fails with EXDEV the tree is copied beside its destination
// under a hidden name, flushed, renamed into place, and only then is the
// source set aside (one rename) and removed, so at every moment one whole
// copy exists at the source or at the destination: a crash or a failure
// leaves the source whole until the destination is whole.
//
// The copy never waits on what it reads and never follows a link: every
// entry is opened with O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC and judged by
// fstat on the open descriptor, so a pipe, device or socket swapped in for a
// file after the folder was listed is refused, never read (a FIFO would
// otherwise block the open or the read for good). Links are made as links.
// Owners, modes and times are kept; a mover that is not root and may not
// give an entry its owner keeps the entry as its own without set-id bits, as
// mv does.
//
// Thread safety: none of its own; one mover per place at a time.
// Failures: std::system_error with the failing call's errno. A failed copy
// is removed again and the source left untouched; when the source cannot be
// set aside or removed after the copy is in place, the destination is whole
// and the error passes on.
#include <filesystem>

namespace platform::TreeMove {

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

}  // namespace platform::TreeMove
