// The helper status section and the diagnostics exchange against the fake
// helper stand-in, run as root (and once as another user) on a real socket.
#include "desktop/agent/HelperStatus.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "desktop/agent/HelperSocket.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "Brisko/HelperCommand.h"
#include "Brisko/HelperControlSocket.h"
#include "Brisko/HelperReply.h"
#include "Brisko/tests/CountingHelper.h"
#include "desktop/agent/DiagnosticExchange.h"
#include "desktop/agent/tests/FakeHelper.h"
#include "platform/FramedSocket.h"
#include "platform/tests/RunCoroutine.h"
#include "platform/tests/TempFolder.h"

namespace {

namespace diagnostics = kestrow_agent::diagnostics;
using Brisko::testing::CountingHelper;
using kestrow_agent::testing::FakeHelper;
using platform::testing::runCoroutine;

// The exact request a status probe puts on the wire: a four-byte big-endian length, then the JSON.
// The length 0x22 is 34, the size of the text after it, so a change to the text needs a new
// length. The explicit 4 keeps the zero bytes, at which a plain C string would end. Tests compare
// it with what the fake helper recorded, to show that one request was sent and nothing more.
const std::string statusBytes = std::string("\x00\x00\x00\x22", 4) + R"({"version":1,"operation":"status"})";

nlohmann::json sectionFrom(FakeHelper& helper) {
    return runCoroutine(diagnostics::network({.socket = helper.socket()}));
}

// A macro, since GTEST_SKIP returns only from the function it stands in. The probes accept a
// helper run by root and refuse one run by uid 501, so the fake must be started as root.
#define REQUIRE_ROOT() \
    if (!kestrow_agent::testing::runningAsRoot()) GTEST_SKIP() << "the fake helper must run as root"

// Each reply is turned into a section and compared as text, which works because nlohmann::json
// dumps keys in sorted order. The text also proves that unlisted fields such as secret and token
// are not passed on.
TEST(HelperStatus, SectionsFromTheHelpersReplies) {
    REQUIRE_ROOT();
    struct Case {
        const char* name;
        std::string reply;
        std::string section;
    };
    // Being connected takes more than the phase: without a device ID the section says connected
    // false although ready is true. With healthUnavailable set, all three ready flags turn false
    // and the error is dnsUnavailable, whatever the reply claimed. The version must be the integer
    // 1, so 1.0 is as incompatible as 2. Valid JSON of the wrong shape is incompatible_protocol,
    // while text that does not parse is invalid_response.
    const std::vector<Case> cases = {
        {"connected",
         R"({"version":1,"phase":"connected","status":{"ready":true,"dnsReady":true,"proxyReady":true,)"
         R"("deviceID":"D1","statistics":{"rx":5},"secret":"x"},"token":"t"})",
         R"({"available":true,"connected":true,"deviceID":"D1","dnsReady":true,"error":null,"phase":"connected",)"
         R"("proxyReady":true,"ready":true,"statistics":{"rx":5}})"},
        {"health unavailable",
         R"({"version":1,"phase":"connected","status":{"ready":true,"dnsReady":true,"proxyReady":true,)"
         R"("deviceID":"D1","healthUnavailable":true}})",
         R"({"available":true,"connected":false,"deviceID":"D1","dnsReady":false,"error":"dnsUnavailable",)"
         R"("phase":"connected","proxyReady":false,"ready":false,"statistics":null})"},
        {"no device id",
         R"({"version":1,"phase":"connected","status":{"ready":true,"dnsReady":true,"proxyReady":true}})",
         R"({"available":true,"connected":false,"deviceID":null,"dnsReady":true,"error":null,"phase":"connected",)"
         R"("proxyReady":true,"ready":true,"statistics":null})"},
        {"idle and busy", R"({"version":1,"phase":"idle","error":"busy"})",
         R"({"available":true,"connected":false,"deviceID":null,"dnsReady":false,"error":"busy","phase":"idle",)"
         R"("proxyReady":false,"ready":false,"statistics":null})"},
        {"version 1.0", R"({"version":1.0,"phase":"connected"})",
         R"({"available":false,"connected":false,"error":"incompatible_protocol"})"},
        {"version 2", R"({"version":2,"phase":"connected"})",
         R"({"available":false,"connected":false,"error":"incompatible_protocol"})"},
        {"an array", R"([1])", R"({"available":false,"connected":false,"error":"incompatible_protocol"})"},
        {"not JSON", "phase=connected", R"({"available":false,"connected":false,"error":"invalid_response"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reply is fixed when the process starts, so each case runs its own helper, which the
        // destructor kills.
        FakeHelper helper({.arguments = {"--reply", c.reply}});
        ASSERT_TRUE(helper.running());
        EXPECT_EQ(sectionFrom(helper).dump(), c.section);
        EXPECT_EQ(helper.received(), statusBytes);
    }
}

TEST(HelperStatus, BrokenFramesAreInvalidResponses) {
    REQUIRE_ROOT();
    // The announced number replaces the true length of the 13-byte reply. 0 and 131073 lie just
    // outside the allowed 1 to 131072, and 500 promises bytes that never come.
    for (auto announce : {"0", "131073", "500"}) {  // empty, too long, cut short
        SCOPED_TRACE(announce);
        FakeHelper helper({.arguments = {"--reply", R"({"version":1})", "--announce", announce}});
        EXPECT_EQ(sectionFrom(helper).dump(), R"({"available":false,"connected":false,"error":"invalid_response"})");
    }
}

TEST(HelperStatus, AHelperOfAnotherUserIsNeverWrittenTo) {
    REQUIRE_ROOT();
    FakeHelper helper({.arguments = {"--reply", R"({"version":1,"phase":"connected"})"}, .asOtherUser = true});
    ASSERT_TRUE(helper.running());
    EXPECT_EQ(sectionFrom(helper).dump(), R"({"available":false,"connected":false,"error":"permission_denied"})");
    // The empty record shows that the peer's user is checked before the first byte is written, not
    // after the answer.
    EXPECT_EQ(helper.received(), "");

    // The diagnostics exchange keeps the same rule, but reports it as an enum value instead of a
    // section.
    auto exchanged = runCoroutine(diagnostics::diagnostic_exchange({{"version", 1}}, helper.socket()));
    ASSERT_TRUE(std::holds_alternative<diagnostics::ExchangeError>(exchanged));
    EXPECT_EQ(std::get<diagnostics::ExchangeError>(exchanged), diagnostics::ExchangeError::permissionDenied);
    EXPECT_EQ(helper.received(), "");
}

// The helper closes on a client it does not trust, with no answer: the
// section says the helper refused, not that there is none.
TEST(HelperStatus, AHelperThatClosesWithoutAnAnswerRefusedThisClient) {
    REQUIRE_ROOT();
    FakeHelper helper({.arguments = {"--refuse"}});
    ASSERT_TRUE(helper.running());
    EXPECT_EQ(sectionFrom(helper).dump(), R"({"available":false,"connected":false,"error":"permission_denied"})");
    // Here the request did arrive, unlike with a helper of another user, which gives the same
    // error with nothing sent.
    EXPECT_EQ(helper.received(), statusBytes);
}

// The app and velko start programs while they talk to the helper, and the
// helper refuses a connection whose end another process holds: no child may
// inherit it.
TEST(HelperStatus, TheConnectionIsNotInheritedByPrograms) {
    REQUIRE_ROOT();
    FakeHelper helper({.arguments = {"--silent"}});
    ASSERT_TRUE(helper.running());
    // The coroutine uses the lambda's captures, and the lambda lives only to the end of this
    // statement. That is enough because runCoroutine finishes within it; keeping the awaitable to
    // run later would leave the captures dangling.
    auto flags = runCoroutine([&]() -> asio::awaitable<int> {
        auto connection = co_await diagnostics::connect_helper(helper.socket());
        // The flags are read while the connection is still open in this coroutine.
        co_return connection.socket ? ::fcntl(connection.socket->native_handle(), F_GETFD) : -1;
    }());
    // Must come before the flag test: -1 has every bit set, so a failed connection would otherwise
    // pass as close-on-exec.
    ASSERT_GE(flags, 0);
    EXPECT_NE(flags & FD_CLOEXEC, 0);
}

TEST(HelperStatus, ASilentHelperIsUnavailableAtTheLimit) {
    REQUIRE_ROOT();
    FakeHelper helper({.arguments = {"--silent"}});
    // A helper that stays open without answering is unavailable; one that closes without answering
    // has refused. The two must not be merged.
    EXPECT_EQ(sectionFrom(helper).dump(), R"({"available":false,"connected":false,"error":"helper_unavailable"})");
    EXPECT_EQ(helper.received(), statusBytes);
}

// Twelve host exchanges and eight status probes, 20 in all, hit one helper at once. Both kinds of
// client count against the same share, so all must succeed without a refusal while the helper's
// count stays at 4 or below.
TEST(HelperStatus, ABurstOfTwentyOfTheHostsExchangesAndProbesStaysWithinTheHelpersShare) {
    REQUIRE_ROOT();
    platform::testing::TempFolder folder;
    CountingHelper helper(folder / "control.sock");
    std::atomic<int> exchanged{0}, probed{0};
    std::vector<std::thread> burst;
    for (int i = 0; i < 12; ++i)
        burst.emplace_back([&] {
            // An exception that leaves a thread ends the whole process. A caught one just leaves
            // the count below 12, which the check after the joins reports.
            try {
                auto reply = Brisko::HelperControlSocket::exchange(
                    Brisko::HelperCommand(Brisko::HelperCommand::Operation::status), helper.path.native(), 0);
                if (reply.version == 1) ++exchanged;
            } catch (const std::exception&) {}
        });
    for (int i = 0; i < 8; ++i)
        burst.emplace_back([&] {
            auto section = runCoroutine(diagnostics::network({.socket = helper.path}));
            if (section["error"].is_null()) ++probed;
        });
    // The threads use the locals above by reference, so all are joined before the counts are read
    // and the locals go away.
    for (auto& thread : burst) thread.join();
    EXPECT_EQ(exchanged.load(), 12);
    EXPECT_EQ(probed.load(), 8);
    EXPECT_EQ(helper.refused.load(), 0);
    EXPECT_LE(helper.most.load(), 4);
}

// Starts no helper, so it needs no root. The missing socket gives the same section as a helper
// that never answers.
TEST(HelperStatus, NoSocketIsTheExactFailureSection) {
    platform::testing::TempFolder folder;
    auto section = runCoroutine(diagnostics::network({.socket = folder / "control.sock"}));
    EXPECT_EQ(section.dump(), R"({"available":false,"connected":false,"error":"helper_unavailable"})");
    // The failure comes back as a value, not an exception; if a JSON reply came instead, std::get
    // would throw and fail the test.
    auto exchanged = runCoroutine(diagnostics::diagnostic_exchange({{"version", 1}}, folder / "control.sock"));
    EXPECT_EQ(std::get<diagnostics::ExchangeError>(exchanged), diagnostics::ExchangeError::unavailable);
}

TEST(DiagnosticExchange, RepliesAndTheirThreeWords) {
    REQUIRE_ROOT();
    const nlohmann::json request = {
        {"version", 1}, {"operation", "diagnosticsPage"}, {"token", nullptr}, {"offset", 0}};
    {
        FakeHelper helper({.arguments = {"--reply", R"({"version":1,"diagnosticPage":{"token":"T"}})"}});
        auto reply = runCoroutine(diagnostics::diagnostic_exchange(request, helper.socket()));
        ASSERT_TRUE(std::holds_alternative<nlohmann::json>(reply));
        EXPECT_EQ(std::get<nlohmann::json>(reply)["diagnosticPage"]["token"], "T");
        std::string body = request.dump();
        // Three zero bytes and one length byte are right only for a body under 256 bytes. This one
        // is 67, so the header ends in 0x43; a longer request would need the length split over
        // more bytes.
        EXPECT_EQ(helper.received(), std::string("\x00\x00\x00", 3) + char(body.size()) + body);
    }
    struct Case {
        std::vector<std::string> arguments;
        diagnostics::ExchangeError error;
    };
    // The split differs from the status section: a reply that parses but is not an object with the
    // integer version 1 is invalidMessage, while a broken frame or text that is not JSON counts as
    // unavailable. An announced 400 for 13 bytes is such a broken frame.
    const std::vector<Case> cases = {
        {{"--reply", R"([{"version":1}])"}, diagnostics::ExchangeError::invalidMessage},
        {{"--reply", R"({"version":1.0})"}, diagnostics::ExchangeError::invalidMessage},
        {{"--reply", R"({"version":"1"})"}, diagnostics::ExchangeError::invalidMessage},
        {{"--reply", R"({"version":1})", "--announce", "0"}, diagnostics::ExchangeError::unavailable},
        {{"--reply", R"({"version":1})", "--announce", "400"}, diagnostics::ExchangeError::unavailable},
        {{"--reply", "not json"}, diagnostics::ExchangeError::unavailable},
    };
    for (const auto& c : cases) {
        // Index 1 is the reply text, as every case begins with --reply; a new case has to keep
        // that order.
        SCOPED_TRACE(c.arguments[1]);
        FakeHelper helper({.arguments = c.arguments});
        auto reply = runCoroutine(diagnostics::diagnostic_exchange(request, helper.socket()));
        ASSERT_TRUE(std::holds_alternative<diagnostics::ExchangeError>(reply));
        EXPECT_EQ(std::get<diagnostics::ExchangeError>(reply), c.error);
    }
    // Credentials that cannot be read say nothing about the peer's user: the
    // helper is unavailable, not refusing, and nothing is sent.
    {
        FakeHelper helper({.arguments = {"--reply", R"({"version":1})"}});
        // The third argument stands in for the lookup of the peer's credentials and returns an
        // empty optional.
        auto reply = runCoroutine(diagnostics::diagnostic_exchange(
            request, helper.socket(), [](int) { return std::optional<platform::PeerCredentials>(); }));
        ASSERT_TRUE(std::holds_alternative<diagnostics::ExchangeError>(reply));
        EXPECT_EQ(std::get<diagnostics::ExchangeError>(reply), diagnostics::ExchangeError::unavailable);
        EXPECT_EQ(helper.received(), "");
    }
    // A request that cannot be written as JSON (text that is not UTF-8).
    FakeHelper helper({});
    // By default nlohmann::json throws when it dumps such text, so the exchange has to turn that
    // into an error value. The empty record shows that no part of a frame was sent first.
    auto reply = runCoroutine(diagnostics::diagnostic_exchange({{"x", "\xff"}}, helper.socket()));
    EXPECT_EQ(std::get<diagnostics::ExchangeError>(reply), diagnostics::ExchangeError::invalidMessage);
    EXPECT_EQ(helper.received(), "");
}

}  // namespace
