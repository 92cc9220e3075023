#pragma once
// Replacing a document as a whole: the bytes go to a temporary name in the
// same folder, are flushed to disk, and are renamed over the target, so a
// reader sees either the old document or the new one, never a torn one.
#include <sys/types.h>
#include <filesystem>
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
std::string readFile(const std::filesystem::path& file, std::size_t maxBytes = 16 * 1024 * 1024);

}  // namespace platform
