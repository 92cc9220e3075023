#pragma once
// The one object through which the host records product analytics. Every
// call may come from any thread; none blocks on storage or the network and
// none throws. Events are admitted at once, recorded durably on one serial
// worker, and uploaded in batches from there.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "AnalyticsKX/Configuration.h"
#include "AnalyticsKX/EventQueue.h"
#include "AnalyticsKX/Transport.h"
#include "AnalyticsKX/Vocabulary.h"

namespace AnalyticsKX {

class SerialWorker;

// What tests and other embedders may put in place of the standard parts.
struct AnalyticsClientOptions {
    std::function<Date()> clock = currentTime;
    std::chrono::milliseconds timerPeriod{15000};
    // Told on the worker each time an upload's outcome has been handled.
    std::function<void()> uploadFinished;
};

class AnalyticsClient {
public:
    static constexpr std::chrono::milliseconds kTimerPeriod{15000};
    static constexpr int kPendingLimit = 200;
    static constexpr long long kUploadThreshold = 20;
    static constexpr double kPolicyRefetchSeconds = 60.0;

    using Options = AnalyticsClientOptions;

    explicit AnalyticsClient(const AnalyticsConfiguration& configuration);
    AnalyticsClient(const AnalyticsConfiguration& configuration, std::shared_ptr<AnalyticsTransport> transport,
                    Options options = {});
    ~AnalyticsClient();
    AnalyticsClient(const AnalyticsClient&) = delete;
    AnalyticsClient& operator=(const AnalyticsClient&) = delete;

    AnalyticsCaptureResult capture(const AnalyticsEvent& event);
    AnalyticsCaptureResult beginUpdate(const AnalyticsOperationID& operation, const AnalyticsRelease& expectedRelease);
    void setApplicationActive(bool active);
    void setEnabled(bool enabled);
    void resetIdentity();

    // Ready once every capture admitted before the call is recorded (or its failure counted).
    std::future<void> persisted();
    std::future<AnalyticsDiagnostics> diagnostics();
    // One upload pass: at most one batch; ready once its outcome has been applied.
    std::future<AnalyticsFlushResult> flush();
    void close();

private:
    struct UploadTask {
        std::atomic<bool> cancelled{false};
    };
    struct Gate {
        bool enabled = false;
        bool active = true;
        bool closed = false;
        int pending = 0;
        std::uint64_t epoch = 0;
        std::shared_ptr<UploadTask> task;
    };
    struct Outcome {
        std::optional<bool> policy;
        std::optional<std::vector<Receipt>> receipts;
        double retryHint = 0;
    };
    using Completion = std::function<void(std::int64_t acknowledged, std::int64_t remaining)>;

    bool effectiveEnablement(Date now) const;
    AnalyticsCaptureResult admit(const AnalyticsEvent& event, std::optional<AnalyticsRelease> expectedRelease);
    void openStep();
    void recordStep(const AnalyticsEvent& event, const platform::UUID& id, Date captured, std::uint64_t epoch,
                    bool active, const std::optional<AnalyticsRelease>& expectedRelease);
    void uploadIfDue(Completion completion);
    void finishUpload(const Outcome& outcome, const Upload& batch, std::uint64_t epoch, const Completion& completion);
    std::int64_t remaining();

    const AnalyticsConfiguration configuration_;
    Options options_;
    std::shared_ptr<SerialWorker> worker_;
    mutable std::mutex lock_;
    Gate gate_;  // guarded by lock_

    // Worker only.
    std::unique_ptr<EventQueue> queue_;
    std::int64_t storageFailures_ = 0;
    bool uploading_ = false;
    Date lastPolicy_ = distantPast();
    std::thread uploadThread_;

    std::shared_ptr<AnalyticsTransport> transport_;
};

}  // namespace AnalyticsKX
