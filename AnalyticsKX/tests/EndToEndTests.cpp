// The analytics client, its journal and its standard transport against the
// loopback HTTPS service.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "AnalyticsKX/AnalyticsClient.h"
#include "Support.h"
#include "api/runtime/testing/TestServer.h"

using namespace AnalyticsKX;
using namespace AnalyticsKX::testing;
using api::testing::CannedResponse;
using api::testing::RecordedRequest;

namespace {

// Allows collection with a far expiry and limits a batch to 50 events, the size that the first
// test expects.
constexpr const char* kAllowed =
    R"({"enabled":true,"expires_at":"2099-01-01T00:00:00Z","schema_version":1,"max_batch_events":50})";

// Answers every event of a batch with the status the test picks for it.
class Service {
public:
    // The handler keeps a pointer to this object, so the service must stay at the same address
    // while the server can still call it.
    explicit Service(api::testing::TestServer& server) {
        server.respondWith([this](const RecordedRequest& request) { return answer(request); });
    }

    // Set this before an upload starts, since `answer` calls it from the server's side while a
    // request is handled.
    std::function<std::string(std::size_t index)> statusOf = [](std::size_t) { return std::string("accepted"); };
    std::optional<CannedResponse> batchAnswer;  // answers batches instead of the receipts when set
    std::vector<std::size_t> batchSizes;

private:
    CannedResponse answer(const RecordedRequest& request) {
        std::lock_guard guard(mutex_);
        // The configuration request is answered apart from the rest; a request to another path is
        // read as a batch of events.
        if (request.path == "/v1/config") return CannedResponse{.body = kAllowed};
        auto events = Tolvane::Json::parse(request.body)["events"];
        // The size is noted before a canned refusal is returned, so refused batches are counted
        // too.
        batchSizes.push_back(events.size());
        if (batchAnswer) return *batchAnswer;
        Tolvane::Json receipts = Tolvane::Json::array();
        for (std::size_t i = 0; i < events.size(); ++i) {
            std::string status = statusOf(i);
            receipts.push_back({{"event_id", events[i]["event_id"]},
                                {"status", status},
                                {"code", "c"},
                                {"retryable", status == "retryable"}});
            // "retryable" is only the tests' shorthand. The receipt says "rejected" with its
            // retryable flag set, while a plain "rejected" carries the flag as false and is final.
            if (status == "retryable") receipts.back()["status"] = "rejected";
        }
        return CannedResponse{.body = Tolvane::Json{{"receipts", receipts}, {"received_at", "now"}}.dump()};
    }

    std::mutex mutex_;
};

class AnalyticsEndToEnd : public ::testing::Test {
protected:
    AnalyticsEndToEnd() : service(server) {
        configuration = testConfiguration(folder.path());
        configuration.endpoint = server.baseURL();
    }

    std::unique_ptr<AnalyticsClient> make() {
        auto transport = std::make_shared<GeneratedTransport>(configuration, server.caCertificatePem());
        AnalyticsClient::Options options;
        // An hour is far longer than a test runs, so the uploads come from activation and not from
        // the timer.
        options.timerPeriod = std::chrono::hours(1);
        options.uploadFinished = [this] {
            std::lock_guard guard(mutex);
            ++finished;
            changed.notify_all();
        };
        auto client = std::make_unique<AnalyticsClient>(configuration, transport, options);
        // Inactive, as the host leaves it: no upload starts on its own.
        client->setApplicationActive(false);
        return client;
    }

    void captureMany(AnalyticsClient& client, int count) {
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(client.capture(AnalyticsEvent::ScreenViewed{AnalyticsScreenId::routing}).isSubmitted());
        }
        // Waits until the captures are in the journal, so that a following upload or row count
        // sees them all.
        client.persisted().get();
    }

    // Activation records the release and runs one upload pass; waits for its outcome.
    void activateAndWait(AnalyticsClient& client) {
        int before;
        {
            // The count is taken before activation. If the upload ends before the wait begins, the
            // predicate is already true and the missed notification does no harm.
            std::lock_guard guard(mutex);
            before = finished;
        }
        client.setApplicationActive(true);
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return finished > before; });
    }

    // The server comes first because members are built in this order and the service registers
    // itself with it.
    api::testing::TestServer server;
    Service service;
    TempFolder folder;
    AnalyticsConfiguration configuration;
    std::mutex mutex;
    std::condition_variable changed;
    int finished = 0;
};

}  // namespace

TEST_F(AnalyticsEndToEnd, ABatchOfFiftySettledByItsReceipts) {
    auto client = make();
    captureMany(*client, 79);  // 80 with the session start, 81 with the release
    // Indexes 0 to 49 give 13 each for remainders 0 and 1, and 12 each for remainders 2 and 3.
    service.statusOf = [](std::size_t index) {
        switch (index % 4) {
            case 1:
                return std::string("duplicate");
            case 2:
                return std::string("rejected");
            case 3:
                return std::string("retryable");
            default:
                return std::string("accepted");
        }
    };
    activateAndWait(*client);
    // A single entry shows that one activation sends one batch and leaves the other 31 events for
    // later.
    ASSERT_EQ(service.batchSizes, std::vector<std::size_t>{50});
    auto diagnostics = client->diagnostics().get();
    // 50 answered: 13 accepted, 13 duplicates, 12 rejected for good, 12 to try again.
    EXPECT_EQ(diagnostics.rejected, 12);
    // The 38 settled events are 13 + 13 + 12. The 43 that remain are the 31 unsent ones and the 12
    // to be retried.
    EXPECT_EQ(diagnostics.queued, 81 - 38);
}

TEST_F(AnalyticsEndToEnd, RefusedUploadsBackOffWithinBounds) {
    // A Retry-After of 30 is followed as it is, and 1000 is cut to 300. Without the header the
    // first delay is 2 seconds, give or take 20 percent, hence 1.6 to 2.4.
    struct Case {
        int status;
        std::vector<std::pair<std::string, std::string>> headers;
        double least;
        double most;
    } cases[] = {
        {503, {{"Retry-After", "1000"}}, 300, 300},
        {429, {{"Retry-After", "30"}}, 30, 30},
        {413, {}, 1.6, 2.4},
        {403, {}, 1.6, 2.4},
    };
    for (const auto& c : cases) {
        // A folder per case gives each a new identity, so the failure count and the retry time
        // start afresh.
        TempFolder own;
        configuration.directory = own.path() / "analytics-kx";
        auto client = make();
        captureMany(*client, 3);
        service.batchAnswer = CannedResponse{.status = c.status, .body = R"({"code":"no"})", .headers = c.headers};
        Date before = currentTime();
        activateAndWait(*client);
        // This destroys the client, it does not reset the analytics identity. The journal is then
        // opened again to read what was stored.
        client.reset();
        EventQueue queue(configuration, currentTime());
        double delay = secondsBetween(before, queue.identity().nextRetry);
        // The margins allow for rounding and for the time between taking `before` and the arrival
        // of the answer.
        EXPECT_GE(delay, c.least - 1) << c.status;
        EXPECT_LE(delay, c.most + 5) << c.status;
        EXPECT_EQ(queue.identity().failures, 1) << c.status;
        // Three screens, the session start and the release.
        EXPECT_EQ(countRows(queue, "events"), 5) << c.status;  // nothing was settled
    }
}
