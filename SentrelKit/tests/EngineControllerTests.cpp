#include "SentrelKit/EngineController.h"

#include <httplib.h>
#include <asio/thread_pool.hpp>

#include "SentrelKit/HelperFailure.h"
#include "SentrelKit/RoutingProcess.h"
#include "SentrelKit/tests/EngineTestSupport.h"
#include "platform/Sha256.h"
#include "platform/tests/RunCoroutine.h"

namespace SentrelKit::testing {
namespace {

using platform::testing::runCoroutine;

class EngineControllerTests : public ::testing::Test {
protected:
    EngineFolder folder;
    RoutingProcess process{folder.engineTemp.string(), [](Brisko::DiagnosticEvent, const Brisko::DiagnosticFields&) {}};
    asio::thread_pool pool{2};
    EngineController controller{pool.get_executor()};

    ~EngineControllerTests() override {
        process.stop();
        pool.join();
    }

    void start(const nlohmann::json& switches = nlohmann::json::object()) {
        folder.setSwitches(switches);
        process.start(folder.binary.string(), folder.document(), folder.clock.string(), std::nullopt, std::nullopt);
        folder.waitForStarts(1);
        // Serving once the listener is up.
        if (switches.value("serveController", true)) {
            eventually([&] { return EngineController::listenersBelongTo(folder.port, process.pid()); });
        }
    }
    EngineController::Endpoint endpoint() {
        return {folder.port, folder.secret, folder.context().healthDomain(), [this] { return process.pid(); }};
    }
    std::size_t requests(const std::string& path) {
        std::size_t n = 0;
        for (const auto& r : folder.records("request")) n += r["path"] == path;
        return n;
    }
};

TEST_F(EngineControllerTests, withoutEngineNothingIsSent) {
    EXPECT_TRUE(runCoroutine(controller.confirmPolicy(std::nullopt, checked(Brisko::RoutingPolicy::initial()))));
    EXPECT_FALSE(runCoroutine(controller.probe(std::nullopt, true)));
    EXPECT_FALSE(runCoroutine(controller.statistics(std::nullopt)).has_value());
    try {
        runCoroutine(controller.siteCheck(std::nullopt, "https://example.com/", false));
        ADD_FAILURE() << "no engine, no site check";
    } catch (const HelperFailureException& error) {
        EXPECT_EQ(error.failure(), HelperFailure::busy);
    }
}

TEST_F(EngineControllerTests, policyConfirmationWaitsForTheRightDigest) {
    start({{"wrongDigestQueries", 2}});
    EXPECT_TRUE(runCoroutine(controller.confirmPolicy(endpoint(), checked(Brisko::RoutingPolicy::initial()))));
    EXPECT_EQ(requests("/apps"), 3u);
}

TEST_F(EngineControllerTests, digestNeverRightOrInAnotherCaseEndsWithinTheDeadline) {
    for (const auto& switches :
         {nlohmann::json{{"wrongDigestQueries", -1}}, nlohmann::json{{"upperCaseDigest", true}}}) {
        SCOPED_TRACE(switches.dump());
        process.stop();
        fs::remove(folder.bin / "vpn-plovek.record.jsonl");
        start(switches);
        const auto began = std::chrono::steady_clock::now();
        EXPECT_FALSE(runCoroutine(controller.confirmPolicy(endpoint(), checked(Brisko::RoutingPolicy::initial()))));
        // Bounded by the 4 s deadline, far from 50 full exchanges (105 s).
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(15));
        EXPECT_LE(requests("/apps"), 50u);
        EXPECT_GE(requests("/apps"), 2u);
    }
}

TEST_F(EngineControllerTests, probeAcceptsStatusZeroAndThreeOnly) {
    start();
    EXPECT_TRUE(runCoroutine(controller.probe(endpoint(), true)));
    auto other = endpoint();
    other.healthDomain = "kestrow-other.invalid";
    EXPECT_TRUE(runCoroutine(controller.probe(other, false)));  // Status 3
    process.stop();
    start({{"neverReady", true}});
    EXPECT_FALSE(runCoroutine(controller.probe(endpoint(), true)));  // Status 2
    auto wrongSecret = endpoint();
    wrongSecret.secret = std::string(43, 'x');
    EXPECT_FALSE(runCoroutine(controller.probe(wrongSecret, true)));  // 401
}

TEST_F(EngineControllerTests, statisticsRequireBothTotalsWithinTheirLimits) {
    struct Case {
        const char* name;
        nlohmann::json switches;
        std::optional<Brisko::TunnelStatistics> expected;
    };
    const std::vector<Case> cases = {
        {"totals", nlohmann::json::object(), Brisko::TunnelStatistics(4000, 1000, "routing")},
        {"404, then connections", {{"totals404", true}}, Brisko::TunnelStatistics(4000, 1000, "routing")},
        {"404, then 5 MB of connections", {{"totals404", true}, {"connectionsPadding", 5'000'000}}, std::nullopt},
        {"upload only", {{"totalsBody", R"({"uploadTotal":5})"}}, std::nullopt},
        {"negative", {{"totalsBody", R"({"uploadTotal":-5,"downloadTotal":1})"}}, std::nullopt},
        {"500", {{"status", {{"/traffic/totals", 500}}}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        process.stop();
        start(c.switches);
        EXPECT_EQ(runCoroutine(controller.statistics(endpoint())), c.expected);
    }
}

TEST_F(EngineControllerTests, siteCheckPassesUrlAndReadyOnlyAndMapsFailures) {
    start();
    auto finding = runCoroutine(controller.siteCheck(endpoint(), "https://www.example.org/page", true));
    EXPECT_EQ(finding.url, "https://www.example.org/page");
    EXPECT_EQ(finding.ready, true);
    process.stop();
    start({{"status", {{"/sites/check", 500}}}});
    try {
        runCoroutine(controller.siteCheck(endpoint(), "https://www.example.org/", false));
        ADD_FAILURE() << "500 must fail";
    } catch (const HelperFailureException& error) {
        EXPECT_EQ(error.failure(), HelperFailure::serviceUnavailable);
    }
}

TEST_F(EngineControllerTests, impostorOnTheEnginePortGetsNoRequest) {
    start({{"serveController", false}});
    // Another process of the machine listens where the engine should.
    httplib::Server impostor;
    std::atomic<int> reached{0};
    impostor.set_pre_routing_handler([&](const httplib::Request&, httplib::Response& response) {
        ++reached;
        response.set_content(R"({"Status":0,"digest":"x","uploadTotal":1,"downloadTotal":1})", "application/json");
        return httplib::Server::HandlerResponse::Handled;
    });
    ASSERT_TRUE(impostor.bind_to_port("127.0.0.1", folder.port));
    std::thread serving([&] { impostor.listen_after_bind(); });
    EXPECT_FALSE(EngineController::listenersBelongTo(folder.port, process.pid()));
    EXPECT_FALSE(runCoroutine(controller.probe(endpoint(), true)));
    EXPECT_FALSE(runCoroutine(controller.statistics(endpoint())).has_value());
    EXPECT_FALSE(runCoroutine(controller.confirmPolicy(endpoint(), checked(Brisko::RoutingPolicy::initial()))));
    try {
        runCoroutine(controller.siteCheck(endpoint(), "https://www.example.org/", false));
        ADD_FAILURE() << "an impostor answers nothing";
    } catch (const HelperFailureException& error) {
        EXPECT_EQ(error.failure(), HelperFailure::serviceUnavailable);
    }
    impostor.stop();
    serving.join();
    EXPECT_EQ(reached, 0);
}

TEST_F(EngineControllerTests, listenerCheckRefusesAnotherPidAndAnEmptyPort) {
    start();
    EXPECT_TRUE(EngineController::listenersBelongTo(folder.port, process.pid()));
    EXPECT_FALSE(EngineController::listenersBelongTo(folder.port, ::getpid()));
    EXPECT_FALSE(EngineController::listenersBelongTo(freePort(), process.pid()));
    EXPECT_FALSE(EngineController::listenersBelongTo(folder.port, 0));
}

}  // namespace
}  // namespace SentrelKit::testing
