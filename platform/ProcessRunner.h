#pragma once
// Runs a program by absolute path with an exact argument vector and an exact
// environment: no shell, no PATH search, nothing inherited. Output is captured
// up to a limit and the run is bounded by a deadline; a program that passes
// either is killed with every process it started, also one that left its
// group or session (setsid): the program runs under a small reaper process
// of this call's own that is their subreaper (PR_SET_CHILD_SUBREAPER), so
// the mark never touches the calling process. A program that ends in time
// leaves what it started, and no longer holds the streams, running.
//
// With ProcessStreams::nullDevice the program's standard input, output and
// error are the null device and nothing is read: the call waits for that one
// process to exit, not for the streams to close, so a program that leaves a
// background process behind (`sudo -b`) returns as soon as it exits, and
// what it left keeps running. Such a run takes no standard input; with
// Deadline::never() it has no time limit.
//
// Blocks the calling thread; thread-safe (nothing shared between calls).
#include <optional>
#include <string>
#include <vector>

#include "platform/Deadline.h"

namespace platform {

enum class ProcessStreams {
    captured,    // pipes: input written, output and error read up to outputLimit
    nullDevice,  // all three on /dev/null; only the program's own exit is awaited
};

struct ProcessRequest {
    std::string executable;                // absolute path
    std::vector<std::string> arguments;    // argv[1...]; argv[0] is the executable
    std::vector<std::string> environment;  // exactly these NAME=value entries
    std::optional<std::string> standardInput;
    std::size_t outputLimit = 1024 * 1024;  // per stream, in bytes
    Deadline deadline = Deadline::after(std::chrono::seconds(30));
    std::string workingDirectory;  // empty: "/"
    ProcessStreams streams = ProcessStreams::captured;
};

enum class ProcessFailure {
    none,
    invalidRequest,  // relative path, NUL in an argument, malformed environment entry,
                     // standard input for a run on the null device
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
