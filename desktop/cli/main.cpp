// velko: the command-line tool. The front end owns everything between the
// argument list and the exit status: help, parsing, one call to execute,
// the rendered reply on standard output, the exit status from the reply.
#include <iostream>
#include <string>
#include <vector>

#include "desktop/cli/Front.h"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    return kestrow::main(arguments);
}
