#include "desktop/diagnostics/Utf8.h"

namespace pindle {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

struct Step {
    std::size_t length;  // bytes taken
    bool valid;          // a whole valid sequence, else one replacement
};

// One sequence at the start of bytes. An invalid one takes its maximal
// prefix that could have begun a valid sequence, so each error is one U+FFFD.
Step next(std::string_view bytes) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    unsigned char lead = byte(0);
    if (lead < 0x80) return {1, true};
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
    } else {
        return {1, false};
    }
    std::size_t i = 1;
    for (; i < length && i < bytes.size(); ++i) {
        unsigned char lo = i == 1 ? low : 0x80;
        unsigned char hi = i == 1 ? high : 0xBF;
        if (byte(i) < lo || byte(i) > hi) break;
    }
    return {i, i == length};
}

}  // namespace

std::string utf8_replace(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        auto step = next(bytes);
        if (step.valid) {
            out.append(bytes.substr(0, step.length));
        } else {
            out.append(replacement);
        }
        bytes.remove_prefix(step.length);
    }
    return out;
}

bool valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        auto step = next(bytes);
        if (!step.valid) return false;
        bytes.remove_prefix(step.length);
    }
    return true;
}

}  // namespace pindle
