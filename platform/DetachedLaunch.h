#pragma once
// Starts a program that outlives its starter: its own session and process
// group, the null device on all three standard streams, no descriptor above
// 2, this process's environment. Nobody waits for it or reads its status.
// Thread-safe, stateless.
#include <filesystem>
#include <string>
#include <vector>

namespace platform {

// False when the program could not be started (nothing is retried).
bool launchDetached(const std::filesystem::path& executable, const std::vector<std::string>& arguments);

// The running executable of this process, every link resolved; empty when
// the kernel does not say.
std::filesystem::path currentExecutable();

}  // namespace platform
