// The command line is outside input: NUL-separated arguments through the
// parser, with what a parsed line must keep.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "desktop/cli/Args.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Starts with one empty argument, so empty input tests {""}, not an empty list. The bytes a,
    // 0, 0, b give "a", "" and "b".
    std::vector<std::string> arguments(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            arguments.emplace_back();
        } else {
            arguments.back().push_back(char(data[i]));
        }
    }
    auto parsed = kestrow::parse(arguments);
    if (!parsed.error) {
        const auto& args = parsed.args;
        // The ranges must hold for defaults as well as for given values; the trap makes the fuzzer
        // report the input.
        if (args.wait < 1 || args.wait > 120 || args.seconds < 1 || args.seconds > 60) __builtin_trap();
        if (args.request_id && !kestrow_agent::protocol::is_uuid(*args.request_id)) __builtin_trap();
    } else if (*parsed.error != "invalid_arguments" && *parsed.error != "unsupported_command") {
        __builtin_trap();
    }
    // Runs for parsed lines too, under the code "x".
    kestrow::render(kestrow_agent::protocol::Reply::failure(parsed.error.value_or("x"), nullptr), false);
    return 0;
}
