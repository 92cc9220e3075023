#pragma once
// Shows a file in the desktop's file manager: the session bus's
// org.freedesktop.FileManager1 ShowItems with the file's URI as the only
// item. The path travels as one string inside a typed call, never through a
// shell or a command line.
//
// Thread-safe (the process's shared session-bus connection); blocks for at
// most `limit`.
// Failure: the error's text (a relative path, no session bus, no file
// manager on it, a refused call or no answer in time); nothing on success.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

std::optional<std::string> revealInFileManager(const std::filesystem::path& absolute,
                                               std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace platform
