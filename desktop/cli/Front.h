#pragma once
// The front end of velko: dispatch (help, diagnostics, everything else),
// parsing, execute on one io_context, rendering, the exit status. The only
// part of the tool that prints. Called once per process.
#include <string>
#include <vector>

namespace kestrow {

// The arguments after the program name; answers the exit status.
int main(const std::vector<std::string>& arguments);

}  // namespace kestrow
