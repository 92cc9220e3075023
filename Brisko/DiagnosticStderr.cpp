#include "Brisko/DiagnosticStderr.h"

#include <array>
#include <utility>

namespace Brisko {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 14> phrases = {{
    {"address already in use", "addressInUse"},
    {"socket is already connected", "socketAlreadyConnected"},
    {"message too long", "packetTooLarge"},
    {"failed to reopen bind", "socketRebindFailed"},
    {"can't assign requested address", "socketAddressUnavailable"},
    {"permission denied", "permissionDenied"},
    {"operation not permitted", "permissionDenied"},
    {"network is unreachable", "networkUnavailable"},
    {"no route to host", "networkUnavailable"},
    {"invalid", "invalidConfiguration"},
    {"decode", "invalidConfiguration"},
    {"timed out", "timeout"},
    {"timeout", "timeout"},
    {"panic", "enginePanic"},
}};

// Lower-cases the line for matching. Every phrase is ASCII, so only letters
// whose lower case is ASCII matter: the ASCII capitals and the Kelvin sign
// (U+212A, lower case "k"). Invalid UTF-8 stays as it is: it can never form
// part of an ASCII phrase, exactly as a replacement character could not.
std::string lowerForMatching(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    for (std::size_t i = 0; i < line.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if (c == 0xE2 && i + 2 < line.size() && static_cast<unsigned char>(line[i + 1]) == 0x84 &&
                   static_cast<unsigned char>(line[i + 2]) == 0xAA) {
            out.push_back('k');
            i += 2;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

}  // namespace

std::string_view DiagnosticStderr::classify(std::string_view line) {
    std::string lower = lowerForMatching(line);
    for (const auto& [phrase, code] : phrases)
        if (lower.find(phrase) != std::string::npos) return code;
    return "engineError";
}

void DiagnosticStderr::consume(std::span<const std::uint8_t> bytes, const Emit& emit) {
    consume(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), emit);
}

void DiagnosticStderr::consume(std::string_view bytes, const Emit& emit) {
    for (char byte : bytes) {
        if (byte == '\n') {
            finish(emit);
        } else if (line_.size() < maxLineBytes) {
            line_.push_back(byte);
        }
    }
}

void DiagnosticStderr::finish(const Emit& emit) {
    if (line_.empty()) return;
    if (remaining_ >= 1) {
        --remaining_;
        std::string_view code = classify(line_);
        if (emit) emit(code);
    }
    line_.clear();
}

}  // namespace Brisko
