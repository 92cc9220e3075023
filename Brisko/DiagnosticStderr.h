#pragma once
// Turns the routing engine's standard error into a few fixed diagnostic
// codes. The engine's text itself never leaves this value: only the codes of
// the first eight non-empty lines are emitted.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace Brisko {

class DiagnosticStderr {
public:
    using Emit = std::function<void(std::string_view code)>;

    static constexpr std::size_t maxLineBytes = 4096;
    static constexpr int maxLines = 8;

    // Appends a chunk of any length; every line feed finishes a line.
    void consume(std::span<const std::uint8_t> bytes, const Emit& emit);
    void consume(std::string_view bytes, const Emit& emit);
    // Classifies the unfinished line (end of stream), then clears it.
    void finish(const Emit& emit);

    // The code for one line of engine output.
    static std::string_view classify(std::string_view line);

    int remaining() const { return remaining_; }

private:
    std::string line_;
    int remaining_ = maxLines;
};

}  // namespace Brisko
