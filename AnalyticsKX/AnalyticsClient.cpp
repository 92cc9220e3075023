/*
 * Decides on the caller's thread whether an event may be captured, then hands it to one serial
 * worker that owns the event queue and starts uploads on a separate thread. Callers and worker
 * meet at the gate under lock_. A capture or upload remembers the gate's epoch, and setEnabled or
 * close raises it, so older work is recognised as out of date when it reaches the worker. The
 * upload thread does only the network exchange and posts its outcome back, which keeps queue state
 * on the worker. Captures that must survive close need persisted to be ready first.
 */
#include "AnalyticsKX/AnalyticsClient.h"

#include "AnalyticsKX/SerialWorker.h"

namespace AnalyticsKX {

using E = AnalyticsEvent;

// The vpn project may record every event. Any other project gets release observations, one action
// and placement pair, and a short list of screens. Event kinds not tested here fall through to
// false, so a new kind stays refused for those projects until it is added.
bool admits(AnalyticsProject project, const AnalyticsEvent& event) {
    if (project == AnalyticsProject::vpn) return true;
    if (event.as<E::ReleaseObserved>()) return true;
    if (const auto* activated = event.as<E::ControlActivated>()) {
        if (project == AnalyticsProject::tarnwick) {
            return activated->action == AnalyticsActionId::tarnwickPracticeStart &&
                   activated->placement == AnalyticsPlacement::practice;
        }
        return activated->action == AnalyticsActionId::mossgroveEntrySave &&
               activated->placement == AnalyticsPlacement::entry;
    }
    if (const auto* screen = event.as<E::ScreenViewed>()) {
        using S = AnalyticsScreenId;
        S id = screen->screen;
        if (project == AnalyticsProject::tarnwick) {
            return id == S::settings || id == S::home || id == S::practice || id == S::paywall;
        }
        return id == S::settings || id == S::home || id == S::paywall || id == S::entry || id == S::history;
    }
    return false;
}

AnalyticsClient::AnalyticsClient(const AnalyticsConfiguration& configuration)
    : AnalyticsClient(configuration, std::make_shared<GeneratedTransport>(configuration)) {}

AnalyticsClient::AnalyticsClient(const AnalyticsConfiguration& configuration,
                                 std::shared_ptr<AnalyticsTransport> transport, Options options)
    : configuration_(configuration),
      options_(std::move(options)),
      worker_(std::make_shared<SerialWorker>()),
      transport_(std::move(transport)) {
    // Set without the lock because no job has been posted yet. The value comes from the
    // configuration alone, so captures are admitted before the journal is open; openStep is posted
    // first and therefore runs ahead of their recording.
    gate_.enabled = effectiveEnablement(options_.clock());
    worker_->post([this] { openStep(); });
    worker_->startTimer(options_.timerPeriod, options_.timerPeriod, [this] { uploadIfDue(nullptr); });
}

AnalyticsClient::~AnalyticsClient() {
    {
        // The gate closes before the worker stops, so no new capture is admitted during shutdown
        // and a running upload sees its cancel flag as early as possible.
        std::lock_guard guard(lock_);
        gate_.closed = true;
        gate_.enabled = false;
        gate_.epoch += 1;
        if (gate_.task) gate_.task->cancelled = true;
    }
    worker_->stop();
    // The upload task only finishes its exchange (bounded by the transport's
    // time limits); its outcome has nowhere to go any more.
    if (uploadThread_.joinable()) uploadThread_.join();
}

bool AnalyticsClient::effectiveEnablement(Date now) const {
    // Expiry is strict: at the exact instant of expiresAt collection is already off.
    return configuration_.enabled && configuration_.isValid() && configuration_.expiresAt > now;
}

void AnalyticsClient::openStep() {
    try {
        queue_ = std::make_unique<EventQueue>(configuration_, options_.clock());
    } catch (...) {
        storageFailures_ += 1;
        std::lock_guard guard(lock_);
        // Without a queue nothing could be recorded, so later captures are skipped at the gate.
        gate_.enabled = false;
        return;
    }
    std::lock_guard guard(lock_);
    // A switch made while the journal was opening stands.
    if (gate_.epoch == 0) gate_.enabled = gate_.enabled && queue_->identity().enabled;
}

AnalyticsCaptureResult AnalyticsClient::capture(const AnalyticsEvent& event) { return admit(event, std::nullopt); }

AnalyticsCaptureResult AnalyticsClient::beginUpdate(const AnalyticsOperationID& operation,
                                                    const AnalyticsRelease& expectedRelease) {
    // A malformed release is reported as rejected here, before it reaches the queue. The event
    // built below also has to pass admits, which accepts an ActionStarted only for the vpn
    // project.
    if (!matchesReleasePattern(expectedRelease.version) || !matchesReleasePattern(expectedRelease.build)) {
        return AnalyticsCaptureResult::rejected();
    }
    return admit(E::ActionStarted{operation, AnalyticsActionId::vpnUpdate, AnalyticsTrigger::user}, expectedRelease);
}

AnalyticsCaptureResult AnalyticsClient::admit(const AnalyticsEvent& event,
                                              std::optional<AnalyticsRelease> expectedRelease) {
    if (!admits(configuration_.project, event)) return AnalyticsCaptureResult::rejected();
    Date now = options_.clock();
    std::uint64_t epoch;
    bool active;
    {
        std::lock_guard guard(lock_);
        // Check and increment share one lock, so concurrent callers cannot exceed the limit: with
        // 199 pending one more is admitted, with 200 the next is skipped.
        if (!gate_.enabled || gate_.closed || !(configuration_.expiresAt > now) || gate_.pending > kPendingLimit - 1) {
            return AnalyticsCaptureResult::skipped();
        }
        gate_.pending += 1;
        epoch = gate_.epoch;
        active = gate_.active;
    }
    platform::UUID id = platform::UUID::random();
    // The time, epoch and active flag are those of the call, not of the moment the worker gets to
    // it, so a backlog does not shift the event's time.
    worker_->post([this, event, id, now, epoch, active, expectedRelease = std::move(expectedRelease)] {
        recordStep(event, id, now, epoch, active, expectedRelease);
    });
    // The id says the event was accepted for recording, not that it has been stored.
    return AnalyticsCaptureResult::submitted(id);
}

void AnalyticsClient::recordStep(const AnalyticsEvent& event, const platform::UUID& id, Date captured,
                                 std::uint64_t epoch, bool active,
                                 const std::optional<AnalyticsRelease>& expectedRelease) {
    bool current;
    {
        std::lock_guard guard(lock_);
        // An event admitted under epoch 3 is dropped here if a switch or identity reset has since
        // moved the gate to 4, so it cannot end up under the new identity.
        current = gate_.epoch == epoch && gate_.enabled && !gate_.closed;
    }
    if (current) {
        std::optional<std::int64_t> queued;
        if (queue_ && queue_->identity().enabled && queue_->configuration().expiresAt > captured) {
            CaptureOutcome outcome = queue_->capture(event, id, captured, active, expectedRelease);
            if (outcome.step == CaptureStep::recorded) {
                queued = outcome.queued;
            } else {
                storageFailures_ += 1;
            }
        }
        if (queue_) {
            try {
                // When nothing was recorded the count is read from the queue, so a backlog of 20
                // or more can still start an upload.
                if (!queued) queued = queue_->diagnostics().queued;
                if (*queued >= kUploadThreshold) uploadIfDue(nullptr);
            } catch (...) {}
        }
    }
    std::lock_guard guard(lock_);
    // The slot is given back last, dropped events included; otherwise the pending count would
    // creep up to the limit and block captures.
    gate_.pending -= 1;
}

std::int64_t AnalyticsClient::remaining() {
    if (!queue_) return 0;
    try {
        return queue_->diagnostics().queued;
    } catch (...) {
        return 0;
    }
}

// Runs on the worker and starts at most one upload. Every early return still calls the completion
// with 0 acknowledged, because flush waits on it.
void AnalyticsClient::uploadIfDue(Completion completion) {
    auto complete = [&](std::int64_t acknowledged) {
        if (completion) completion(acknowledged, remaining());
    };
    bool enabled, active, closed;
    std::uint64_t epoch;
    {
        std::lock_guard guard(lock_);
        enabled = gate_.enabled;
        active = gate_.active;
        closed = gate_.closed;
        epoch = gate_.epoch;
    }
    if (!active || closed || uploading_ || !queue_) return complete(0);
    Date now = options_.clock();
    // Expiry during a run is noticed here, and setEnabled also resets the queue instead of just
    // skipping this pass.
    if (enabled && !(configuration_.expiresAt > now)) {
        setEnabled(false);
        return complete(0);
    }
    std::optional<Upload> batch;
    if (enabled) {
        try {
            batch = queue_->nextUpload(now);
        } catch (...) {
            storageFailures_ += 1;
            return complete(0);
        }
    }
    if (!batch) return complete(0);

    uploading_ = true;
    // lastPolicy_ starts in the distant past, so the first upload asks for the policy. After a
    // confirmation at second 0, an upload at 45 goes without asking and one at 60 asks again.
    const bool fetchPolicy = secondsBetween(lastPolicy_, now) >= kPolicyRefetchSeconds;
    auto task = std::make_shared<UploadTask>();
    if (uploadThread_.joinable()) uploadThread_.join();  // the previous task has handed back its outcome
    // The thread works on its own copy of the batch and its own shares of transport and worker;
    // the client itself is touched only inside the job posted back.
    uploadThread_ = std::thread(
        [this, task, fetchPolicy, batch = *batch, epoch, completion, transport = transport_, worker = worker_] {
            Outcome outcome;
            if (fetchPolicy) {
                try {
                    outcome.policy = transport->fetchPolicy();
                } catch (...) {
                    // The policy stays unknown; the batch still goes out.
                }
            }
            // An unknown policy is not equal to false, so only an explicit refusal stops the send.
            if (!task->cancelled && outcome.policy != false) {
                try {
                    outcome.receipts = transport->send(batch);
                } catch (const RetryDelay& delay) {
                    outcome.retryHint = delay.seconds();
                } catch (...) {}
                // The transport cannot be interrupted mid-send; a task cancelled
                // meanwhile (the application went inactive) ends as a
                // cancelled send would: a failed attempt, its receipts unused.
                if (task->cancelled && outcome.receipts) {
                    outcome.receipts.reset();
                    outcome.retryHint = 0;
                }
            }
            worker->post([this, outcome = std::move(outcome), batch, epoch, completion] {
                finishUpload(outcome, batch, epoch, completion);
            });
        });
    std::lock_guard guard(lock_);
    // The switch may have changed after the epoch was read above, when this task was not yet in
    // the gate to be cancelled, so it is cancelled here. finishUpload cannot run before this step
    // ends, since both run on the worker.
    if (gate_.epoch != epoch || gate_.closed) {
        task->cancelled = true;
    } else {
        gate_.task = task;
    }
}

void AnalyticsClient::finishUpload(const Outcome& outcome, const Upload& batch, std::uint64_t epoch,
                                   const Completion& completion) {
    bool stale;
    {
        std::lock_guard guard(lock_);
        stale = gate_.epoch != epoch || gate_.closed;
    }
    std::int64_t acknowledged = 0;
    // After a switch or close the batch is neither acknowledged nor marked as failed, because it
    // belongs to an earlier state of the queue.
    if (stale) {
        if (completion) completion(0, remaining());
    } else if (!queue_) {
        if (completion) completion(0, 0);
    } else {
        if (outcome.policy == false) {
            setEnabled(false);
        } else {
            try {
                Date now = options_.clock();
                if (outcome.receipts) {
                    acknowledged = queue_->acknowledge(*outcome.receipts, batch, now);
                } else {
                    // No receipts means the send failed, was cancelled or never began; the hint is
                    // 0 unless the transport asked for a delay.
                    queue_->recordFailure(batch, now, outcome.retryHint);
                }
                if (outcome.policy == true) lastPolicy_ = now;
            } catch (...) {
                storageFailures_ += 1;
                acknowledged = 0;
                try {
                    // An outcome that could not be stored counts as a failed attempt, and a second
                    // storage error is swallowed so that the upload flag below is still cleared.
                    queue_->recordFailure(batch, options_.clock(), 0);
                } catch (...) {}
            }
        }
        if (completion) completion(acknowledged, remaining());
    }
    uploading_ = false;
    {
        std::lock_guard guard(lock_);
        gate_.task.reset();
    }
    if (options_.uploadFinished) options_.uploadFinished();
}

void AnalyticsClient::setEnabled(bool enabled) {
    bool flag = enabled && effectiveEnablement(options_.clock());
    {
        std::lock_guard guard(lock_);
        gate_.enabled = flag;
        // The epoch rises even when the value stays the same. resetIdentity relies on this to drop
        // waiting captures and cancel the running upload.
        gate_.epoch += 1;
        if (gate_.task) gate_.task->cancelled = true;
    }
    worker_->post([this, flag] {
        if (!queue_) return;
        try {
            queue_->reset(flag);
        } catch (...) {
            storageFailures_ += 1;
            std::lock_guard guard(lock_);
            gate_.enabled = false;
        }
    });
}

void AnalyticsClient::resetIdentity() {
    bool enabled;
    {
        std::lock_guard guard(lock_);
        enabled = gate_.enabled;
    }
    setEnabled(enabled);
}

void AnalyticsClient::setApplicationActive(bool active) {
    {
        std::lock_guard guard(lock_);
        bool previous = gate_.active;
        gate_.active = active;
        if (!active) {
            // The epoch is left alone, so finishUpload still treats this upload as current and
            // records a failed attempt.
            if (gate_.task) gate_.task->cancelled = true;
            return;
        }
        // Only a change from inactive to active goes on. The gate starts active, so a first call
        // with true does nothing. The lock must be released before capture, which takes it again.
        if (previous) return;
    }
    capture(E::ReleaseObserved{});
    worker_->post([this] { uploadIfDue(nullptr); });
}

std::future<void> AnalyticsClient::persisted() {
    auto promise = std::make_shared<std::promise<void>>();
    auto future = promise->get_future();
    // Jobs run in the order posted, so this one is reached after the captures admitted earlier.
    worker_->post([promise] { promise->set_value(); });
    return future;
}

std::future<AnalyticsDiagnostics> AnalyticsClient::diagnostics() {
    auto promise = std::make_shared<std::promise<AnalyticsDiagnostics>>();
    auto future = promise->get_future();
    worker_->post([this, promise] {
        AnalyticsDiagnostics result;
        AnalyticsDiagnostics zero;
        zero.durable = false;
        if (queue_) {
            try {
                result = queue_->diagnostics();
            } catch (...) {
                result = zero;
            }
        } else {
            result = zero;
        }
        result.storageFailures += storageFailures_;
        // Durable reports whether the queue is open, even if reading its counts failed and they
        // are given as zero.
        result.durable = queue_ != nullptr;
        promise->set_value(result);
    });
    return future;
}

std::future<AnalyticsFlushResult> AnalyticsClient::flush() {
    auto promise = std::make_shared<std::promise<AnalyticsFlushResult>>();
    auto future = promise->get_future();
    worker_->post([this, promise] {
        // If an upload is already running, the result is 0 acknowledged at once; the call does not
        // wait for that upload.
        uploadIfDue([promise](std::int64_t acknowledged, std::int64_t remaining) {
            promise->set_value({acknowledged, remaining});
        });
    });
    return future;
}

void AnalyticsClient::close() {
    {
        std::lock_guard guard(lock_);
        gate_.closed = true;
        gate_.enabled = false;
        gate_.epoch += 1;
        if (gate_.task) gate_.task->cancelled = true;
    }
    worker_->cancelTimer();
    // The queue belongs to the worker, so it is released there. Captures still waiting find the
    // gate closed and are dropped.
    worker_->post([this] { queue_.reset(); });
}

}  // namespace AnalyticsKX
