// velko: the command-line tool. The front end owns everything between the
// argument list and the exit status: help, parsing, one call to execute,
// the rendered reply on standard output, the exit status from the reply.
#include <iostream>
#include <string>
#include <vector>

#include "desktop/cli/Front.h"
#include "platform/PeerCredentials.h"

int main(int argc, char** argv) {
    // The helper trusts this signed program's calls: no other process of the
    // user may trace it or read its memory from here on.
    platform::markNotDumpable();
    std::vector<std::string> arguments(argv + 1, argv + argc);
    return kestrow::main(arguments);
}
