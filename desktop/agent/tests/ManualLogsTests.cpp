// The helper-log paging against the fake helper stand-in on a real socket,
// run as root (the exchange believes only a root peer).
#include "desktop/agent/ManualLogs.h"

#include <gtest/gtest.h>

#include <fstream>

#include "desktop/agent/tests/FakeHelper.h"
#include "platform/tests/RunCoroutine.h"
#include "platform/tests/TempFolder.h"

namespace {

namespace diagnostics = kestrow_agent::diagnostics;
using kestrow_agent::testing::FakeHelper;
using nlohmann::json;
using platform::testing::runCoroutine;

// A macro and not a function, because GTEST_SKIP returns from the function it stands in; inside a
// helper the test itself would carry on.
#define REQUIRE_ROOT() \
    if (!kestrow_agent::testing::runningAsRoot()) GTEST_SKIP() << "the fake helper must run as root"

const char* token_a = "6F1C2B3A-4D5E-4F60-8172-93A4B5C6D7E8";
const char* token_b = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// One reply carrying one page. A number in next is the offset where the following page starts, and
// null marks the last page. The dump has no line breaks of its own and escapes those in the text,
// so a reply stays on one line of the script.
std::string page(const std::string& text, json next, const char* token = token_a, bool truncated = false) {
    json reply = {{"version", 1},
                  {"diagnosticPage",
                   {{"snapshot", {{"available", true}, {"truncated", truncated}, {"jsonl", text}}},
                    {"token", token},
                    {"nextOffset", next}}}};
    return reply.dump();
}

// Runs manual_logs against a helper that answers from a list of replies. The folder is declared
// before the helper, so the helper is destroyed first, while its script still exists.
struct Scripted {
    platform::testing::TempFolder folder;
    std::unique_ptr<FakeHelper> helper;
    explicit Scripted(const std::vector<std::string>& replies) {
        auto script = folder.path() / "script";
        std::ofstream out(script);
        for (const auto& reply : replies) out << reply << "\n";
        // Closing flushes the replies to disk before the helper is started on the script.
        out.close();
        helper = std::make_unique<FakeHelper>(FakeHelper::Options{{"--script", script.string()}});
    }
    json run(std::chrono::milliseconds paging = std::chrono::milliseconds(12'000),
             std::chrono::milliseconds legacy = std::chrono::milliseconds(4'000)) {
        return runCoroutine(diagnostics::manual_logs({helper->socket(), paging, legacy}));
    }
    // The requests the helper received, decoded.
    std::vector<json> requests() const {
        std::vector<json> out;
        std::string bytes = helper->received();
        // Each request is a four-byte length, highest byte first, and then that many bytes of
        // JSON: 00 00 01 02 means 258. The cast to unsigned char keeps bytes from 0x80 up from
        // being sign-extended into the length.
        for (std::size_t at = 0; at + 4 <= bytes.size();) {
            std::uint32_t length = 0;
            for (int i = 0; i < 4; ++i) length = (length << 8) | static_cast<unsigned char>(bytes[at + i]);
            out.push_back(json::parse(bytes.substr(at + 4, length)));
            at += 4 + length;
        }
        return out;
    }
};

TEST(ManualLogs, ThreePagesGiveTheWholeLog) {
    REQUIRE_ROOT();
    std::string a(10'000, 'a'), b(10'000, 'b'), c(10'000, 'c');
    // The second page spells the first page's token in lower case and in braces; it counts as the
    // same token, so the paging goes on.
    Scripted s({page(a, 10'000), page(b, 20'000, "{6f1c2b3a-4d5e-4f60-8172-93a4b5c6d7e8}"), page(c, nullptr)});
    ASSERT_TRUE(s.helper->running());
    EXPECT_EQ(s.run(), (json{{"available", true}, {"jsonl", a + b + c}, {"truncated", false}}));
    auto requests = s.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0], (json{{"version", 1}, {"operation", "diagnosticsPage"}, {"token", nullptr}, {"offset", 0}}));
    // The token goes out in lower case without braces, though the pages wrote it in capitals and
    // in braces.
    EXPECT_EQ(requests[2]["token"], "6f1c2b3a-4d5e-4f60-8172-93a4b5c6d7e8");
    EXPECT_EQ(requests[2]["offset"], 20'000);
}

TEST(ManualLogs, BadPagesEndThePaging) {
    REQUIRE_ROOT();
    std::string a(10'000, 'a');
    struct Case {
        const char* name;
        std::vector<std::string> replies;
        json expected;
    };
    // The result when the first page is refused: nothing was collected, so the log is unavailable.
    // A bad second page keeps the first one's text and marks it truncated.
    json invalid = {{"available", false}, {"jsonl", ""}, {"reason", "invalidPage"}, {"truncated", true}};
    // The first page holds 10,000 bytes from offset 0, so 10,000 is the only next offset accepted,
    // and it must be written as an integer: 10000.0 is refused. A page may hold 32,768 bytes, one
    // fewer than the long one here. A page marked truncated doesn't stop the paging, but the mark
    // stays on the joined result.
    const Case cases[] = {
        {"another token",
         {page(a, 10'000), page(a, 20'000, token_b)},
         json{{"available", true}, {"jsonl", a}, {"truncated", true}}},
        {"an offset that does not move", {page(a, 0)}, invalid},
        {"a wrong next offset", {page(a, 9'999)}, invalid},
        {"a fractional next offset", {page(a, 10'000.0)}, invalid},
        {"a page one byte too long", {page(std::string(32'769, 'x'), nullptr)}, invalid},
        {"a token that is no UUID", {page(a, nullptr, "not-a-token")}, invalid},
        {"a truncated page",
         {page(a, 10'000, token_a, true), page("b", nullptr)},
         json{{"available", true}, {"jsonl", a + "b"}, {"truncated", true}}},
    };
    for (const auto& c : cases) {
        Scripted s(c.replies);
        json result = s.run();
        // Only the log's length is compared, and the text is then removed from both sides, so a
        // failure doesn't print thousands of letters.
        EXPECT_EQ(result.value("jsonl", "").size(), c.expected["jsonl"].get<std::string>().size()) << c.name;
        result.erase("jsonl");
        json expected = c.expected;
        expected.erase("jsonl");
        EXPECT_EQ(result, expected) << c.name;
    }
}

TEST(ManualLogs, AHelperWithoutPagingGivesItsOlderReply) {
    REQUIRE_ROOT();
    std::string older = R"({"version":1,"diagnostics":{"available":true,"truncated":false,"jsonl":"x\n"}})";
    Scripted s({R"({"version":1,"error":"unsupportedOperation"})", older});
    EXPECT_EQ(s.run(), (json{{"available", true}, {"jsonl", "x\n"}, {"legacy", true}, {"truncated", false}}));
    // The older request carries neither token nor offset.
    EXPECT_EQ(s.requests().back(), (json{{"version", 1}, {"operation", "diagnostics"}}));

    Scripted neither({R"({"version":1})"});
    EXPECT_EQ(neither.run(), (json{{"available", false}, {"legacy", true}, {"reason", "helperLogsUnavailable"}}));

    // Pages already received are kept when a later one fails.
    Scripted later({page("abc", 3), R"({"version":1})"});
    // Once a page has arrived there is no fall back to the older request, so the result has no
    // legacy member.
    EXPECT_EQ(later.run(), (json{{"available", true}, {"jsonl", "abc"}, {"truncated", true}}));
}

TEST(ManualLogs, ASilentHelperTimesOutTwice) {
    REQUIRE_ROOT();
    Scripted s({"SILENT"});
    // The paging limit runs out first, then the older request gets its own 200 ms. Hence two
    // requests and the legacy mark.
    EXPECT_EQ(s.run(std::chrono::milliseconds(300), std::chrono::milliseconds(200)),
              (json{{"available", false}, {"legacy", true}, {"reason", "timeout"}}));
    EXPECT_EQ(s.requests().size(), 2u);
}

TEST(ManualLogs, AHelperThatKeepsPagingStopsAtTheSizeLimit) {
    REQUIRE_ROOT();
    std::vector<std::string> replies;
    std::string chunk(32'768, 'p');
    // Reply i announces i * 32,768, the end of its own page. Seventy pages are more than the limit
    // lets through, so the limit and not the script ends the paging.
    for (std::uint64_t i = 1; i <= 70; ++i) replies.push_back(page(chunk, i * chunk.size()));
    Scripted s(replies);
    json result = s.run();
    EXPECT_EQ(result["truncated"], true);
    EXPECT_EQ(result["jsonl"].get<std::string>().size(), 64u * 32'768u);
    // 64 full pages, 2,097,152 bytes, are kept. The 65th is still requested, but its text isn't
    // added.
    EXPECT_EQ(s.requests().size(), 65u);
}

}  // namespace
