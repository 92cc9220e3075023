#pragma once
// Runs a program by absolute path with an exact argument vector and an exact
// environment: no shell, no PATH search, nothing inherited. Output is captured
// up to a limit and the run is bounded by a deadline; a program that passes
// either is killed.
#include <optional>
#include <string>
#include <vector>

#include "platform/Deadline.h"

namespace platform {

struct ProcessRequest {
    std::string executable;                // absolute path
    std::vector<std::string> arguments;    // argv[1...]; argv[0] is the executable
    std::vector<std::string> environment;  // exactly these NAME=value entries
    std::optional<std::string> standardInput;
    std::size_t outputLimit = 1024 * 1024;  // per stream, in bytes
    Deadline deadline = Deadline::after(std::chrono::seconds(30));
    std::string workingDirectory;  // empty: "/"
};

enum class ProcessFailure {
    none,
    invalidRequest,  // relative path, NUL in an argument, malformed environment entry
    spawnFailed,     // the program could not be started
    outputTooLarge,  // a stream passed outputLimit; the program was killed, its first outputLimit bytes kept
    timedOut,        // the deadline passed; the program was killed
};

struct ProcessResult {
    ProcessFailure failure = ProcessFailure::none;
    int exitCode = -1;  // valid when the program exited
    int signal = 0;     // the signal that ended it, or 0
    std::string standardOutput;
    std::string standardError;
    std::string message;  // what went wrong, for logs; never program output

    bool succeeded() const { return failure == ProcessFailure::none && signal == 0 && exitCode == 0; }
};

ProcessResult runProcess(const ProcessRequest& request);

}  // namespace platform
