/*
 * Checks how stderr text becomes short diagnostic codes. Most cases go through run, which feeds
 * chunks to a new DiagnosticStderr and gathers the codes it emits, so line assembly, phrase
 * matching and the limits are tested together. The classifier keeps state between consume calls:
 * an unfinished line and how many lines it has already classified. finish has to come last, since
 * it turns a final line without a line feed into a code.
 */
#include "Brisko/DiagnosticStderr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Brisko/DiagnosticRecord.h"

namespace Brisko {
namespace {

std::vector<std::string> run(const std::vector<std::string>& chunks, bool finish = true) {
    std::vector<std::string> codes;
    auto emit = [&](std::string_view code) { codes.emplace_back(code); };
    DiagnosticStderr classifier;
    for (const auto& chunk : chunks) classifier.consume(chunk, emit);
    if (finish) classifier.finish(emit);
    return codes;
}

TEST(DiagnosticStderrTest, ClassifiesLinesByTheFirstMatchingPhrase) {
    struct Case {
        std::string line;
        const char* code;
    };
    // Order matters where a line holds two phrases: "permission denied after timeout" must give
    // permissionDenied, so that phrase is tried before timeout. Matching ignores case and accepts
    // part of a word, as "Invalidated" shows, and a lone carriage return still counts as a line.
    const std::vector<Case> cases = {
        {"FATAL: listen tcp 127.0.0.1:9090: bind: ADDRESS ALREADY IN USE", "addressInUse"},
        {"write: socket is already connected", "socketAlreadyConnected"},
        {"sendto: message too long", "packetTooLarge"},
        {"failed to reopen bind socket", "socketRebindFailed"},
        {"dial: can't assign requested address", "socketAddressUnavailable"},
        {"open /dev/tun: permission denied after timeout", "permissionDenied"},
        {"Operation not permitted", "permissionDenied"},
        {"connect: network is unreachable", "networkUnavailable"},
        {"connect: no route to host", "networkUnavailable"},
        {"outbound[0]: Invalidated option", "invalidConfiguration"},
        {"failed to decode config", "invalidConfiguration"},
        {"tls handshake timed out", "timeout"},
        {"i/o TIMEOUT", "timeout"},
        {"panic: runtime error: index out of range", "enginePanic"},
        {"something else went wrong", "engineError"},
        {"\r", "engineError"},
        // Invalid UTF-8 does not hide a phrase elsewhere in the line.
        {"\xff\xfe bad bytes \xc3 then no route to host", "networkUnavailable"},
        // The Kelvin sign lower-cases to "k".
        {"networ\xe2\x84\xaa is unreachable", "networkUnavailable"},
    };
    // Each case gets its own classifier, because a single instance would stop after eight lines.
    for (const auto& c : cases) EXPECT_EQ(run({c.line + "\n"}), std::vector<std::string>{c.code}) << c.line;
}

TEST(DiagnosticStderrTest, EveryCodeIsInTheAllowList) {
    for (const char* line : {"address already in use", "socket is already connected", "message too long",
                             "failed to reopen bind", "can't assign requested address", "permission denied",
                             "network is unreachable", "invalid", "timeout", "panic", "other"})
        EXPECT_TRUE(DiagnosticRecord::codes().contains(DiagnosticStderr::classify(line))) << line;
}

TEST(DiagnosticStderrTest, AssemblesLinesAcrossChunks) {
    // Boundaries inside a phrase and inside a two-byte character.
    EXPECT_EQ(run({"addr", "ess already in u", "se \xd0", "\x96\n"}), std::vector<std::string>{"addressInUse"});
    // Empty lines neither emit nor count; a last line without a line feed is
    // classified by finish only.
    EXPECT_EQ(run({"\n\npanic\n\n\ntimeout"}, false), std::vector<std::string>{"enginePanic"});
    EXPECT_EQ(run({"\n\npanic\n\n\ntimeout"}), (std::vector<std::string>{"enginePanic", "timeout"}));
}

TEST(DiagnosticStderrTest, ClassifiesAtMostEightLines) {
    std::string text;
    for (int i = 0; i < 12; ++i) text += "panic " + std::to_string(i) + "\n";
    EXPECT_EQ(run({text}).size(), 8u);
}

TEST(DiagnosticStderrTest, LongLinesAreCappedAtTheirFirst4096Bytes) {
    std::string line(10'000, 'x');
    // The phrase starts at offset 5,000, past the cap, so it is not seen and the line falls back
    // to engineError.
    line.replace(5000, 5, "panic");
    EXPECT_EQ(run({line + "\n"}), std::vector<std::string>{"engineError"});
    line.replace(4091, 5, "panic");  // ends exactly at byte 4,096
    // The phrase fills offsets 4,091 to 4,095, the last ones kept. The short second line shows
    // that the dropped tail yields no code of its own and that collecting starts afresh after the
    // line feed.
    EXPECT_EQ(run({line + "\nx\n"}), (std::vector<std::string>{"enginePanic", "engineError"}));
}

}  // namespace
}  // namespace Brisko
