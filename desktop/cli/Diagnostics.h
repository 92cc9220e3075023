#pragma once
// "velko diagnostics [output.zip]": a sanitised diagnostics ZIP without the
// app. The bundle is collected on a blocking pool while the privileged
// helper is asked directly for its paged log and its status; both answers
// are attached, the ZIP is written (the destination keeps its content on
// any failure) and shown in the desktop's file manager.
//
// Prints its own lines ("STATUS: PATH" on standard output, its messages on
// standard error) and answers the exit status: 0 saved (whether or not the
// file could be shown), 1 the export failed, 2 a usage error. Helper
// problems never fail the export; they are recorded in the archive.
// Runs its own io_context and pool; called once per process.
#include <optional>
#include <string>
#include <vector>

namespace kestrow {

// The arguments after "diagnostics".
int diagnostics(const std::vector<std::string>& arguments);

// The path made absolute without touching the disk: under the current
// folder when relative, "." and repeated "/" dropped, ".." and a trailing
// "/" kept. Nothing for an empty path or an unreadable current folder.
std::optional<std::string> lexically_absolute(const std::string& typed);

}  // namespace kestrow
