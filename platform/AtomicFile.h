#pragma once
// Replacing a document as a whole: the bytes go to a temporary name in the
// same folder, are flushed to disk, and are renamed over the target, so a
// reader sees either the old document or the new one, never a torn one.
#include <sys/types.h>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace platform {

// Throws std::system_error on any failure; the target is then unchanged and
// no temporary file is left behind. The folder is synced after the rename.
void writeFileAtomically(const std::filesystem::path& target, std::string_view contents, mode_t mode = 0600);

// Creates a folder and its missing parents with the given mode (the mode is
// applied to each folder this call creates, not to existing ones). The
// folder itself must not be a symbolic link; a linked folder above it is
// followed only under platform::checkAncestorFolder's rule.
void createDirectories(const std::filesystem::path& folder, mode_t mode = 0700);

// Reads a whole regular file, refusing one larger than maxBytes
// (std::system_error with EFBIG) so a hostile file cannot exhaust memory.
// The open never waits: a FIFO or a device is refused (EINVAL), not opened
// for good. A link at the file's own name is followed, as system files such
// as /etc/os-release are links.
std::string readFile(const std::filesystem::path& file, std::size_t maxBytes = 16 * 1024 * 1024);

// Reads a whole file from a folder that someone other than the reader can
// write (a user's bundle or Trash, read by root). Opened with O_NOFOLLOW,
// O_NONBLOCK and O_CLOEXEC, so a link (ELOOP), a FIFO or a device cannot
// redirect the read or hold the thread; everything else is judged on the
// open descriptor, never on the name: a regular file (else EINVAL) owned by
// one of `owners` (else EPERM) of at most maxBytes (else EFBIG).
// Throws std::system_error with those codes.
std::string readFileOwnedBy(const std::filesystem::path& file, std::initializer_list<uid_t> owners,
                            std::size_t maxBytes);

}  // namespace platform
