#pragma once
// The property list of one of the helper's one-shot launchd jobs: an XML
// property list with one key and its value per line, the form launchd reads
// and the project's scripts and launchctl stand-in read too. Values are
// escaped as XML text; a value with a line break or a NUL is refused, so no
// path can add a key. Pure; any thread.
#include <optional>
#include <string>
#include <vector>

namespace SentrelKit {

struct LaunchdPropertyList {
    std::string label;
    std::vector<std::string> programArguments;
    int throttleInterval = 30;
    std::optional<std::string> workingDirectory;

    // RunAtLoad true, KeepAlive {SuccessfulExit: false}, Umask 63 and both
    // standard streams to /dev/null beside the fields above. Throws
    // std::invalid_argument for a value with a line break or a NUL.
    std::string xml() const;
};

}  // namespace SentrelKit
