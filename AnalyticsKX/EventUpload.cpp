// The journal's side of uploading: the next batch, the service's receipts,
// and the back-off that spaces out attempts after failures.
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "AnalyticsKX/EventQueue.h"

namespace AnalyticsKX {

// Gives the oldest events that fit one batch, or nothing when collection is off, the configuration
// has expired, the back-off still runs or no event fits. The rows stay in the journal until
// acknowledge deletes them.
std::optional<Upload> EventQueue::nextUpload(Date now) {
    if (!identity_.enabled || !(configuration_.expiresAt > now) || identity_.nextRetry > now) return std::nullopt;
    purge(now);

    // The id settles ties between equal capture times, so an unchanged journal yields the same
    // order again.
    auto rows = db_->execute("SELECT id,payload FROM events ORDER BY captured,id LIMIT 50");
    Upload upload;
    std::size_t budget = kEnvelopeBytes;
    for (const auto& row : rows) {
        if (row.size() < 2 || !row[0] || !row[1] || !isValidUtf8(*row[0])) {
            throw QueueError(QueueErrorKind::corrupt, "a stored event lacks its id or payload");
        }
        // Stopping here, rather than skipping to a smaller event, keeps the batch a run from the
        // oldest event on. The extra byte is for the comma between events: a 100-byte payload uses
        // 101.
        if (budget + row[1]->size() > kBatchBudget) break;
        budget += row[1]->size() + 1;
        upload.events.push_back(*row[1]);
        upload.ids.insert(*row[0]);
    }
    if (upload.events.empty()) return std::nullopt;
    upload.generation = identity_.generation;
    return upload;
}

// Deletes the settled events and returns how many the service took. With three accepted, one
// finally rejected and one retryable, done holds 4, rejected is 1 and the result is 3.
std::int64_t EventQueue::acknowledge(const std::vector<Receipt>& receipts, const Upload& upload, Date now) {
    if (!identity_.enabled || upload.generation != identity_.generation) return 0;  // a reset happened since
    if (receipts.size() > kBatchEvents) throw QueueError(QueueErrorKind::invalid, "more receipts than a batch holds");

    // Every receipt is checked before anything changes.
    std::vector<std::string> done;
    std::int64_t rejected = 0;
    std::unordered_set<std::string> seen;
    for (const auto& receipt : receipts) {
        if (!upload.ids.contains(receipt.eventID)) {
            throw QueueError(QueueErrorKind::invalid, "a receipt names an event outside the batch");
        }
        // A repeated id would be counted twice in done, and the size comparison below could then
        // take a partly settled batch for a complete one.
        if (!seen.insert(receipt.eventID).second) {
            throw QueueError(QueueErrorKind::invalid, "two receipts name the same event");
        }
        if (receipt.status == "accepted" || receipt.status == "duplicate") {
            if (receipt.retryable) throw QueueError(QueueErrorKind::invalid, "a retryable acceptance");
            done.push_back(receipt.eventID);
        } else if (receipt.status == "rejected") {
            // A retryable rejection stays out of done, so its event is kept and the back-off
            // applies.
            if (!receipt.retryable) {
                done.push_back(receipt.eventID);
                ++rejected;
            }
        } else {
            throw QueueError(QueueErrorKind::invalid, "a receipt with an unknown status");
        }
    }

    // The transaction covers the database but not this member, so the catch block puts the old
    // copy back.
    Identity before = identity_;
    try {
        db_->transaction([&] {
            for (const auto& id : done) db_->execute("DELETE FROM events WHERE id=?", {SQLite::Text{id}});
            identity_.diagnostics.rejected += rejected;
            // Events without a receipt also leave done short. The first failure then waits 2 s and
            // the third 8 s, unless kLongestDelay is shorter.
            if (done.size() == upload.ids.size()) {
                identity_.failures = 0;
                identity_.nextRetry = distantPast();
            } else {
                identity_.failures = std::min(identity_.failures + 1, kFailuresCounted);
                double delay = std::min(std::pow(2.0, static_cast<double>(identity_.failures)), kLongestDelay);
                identity_.nextRetry = addSeconds(now, delay);
            }
            writeIdentity();
        });
    } catch (...) {
        identity_ = before;
        throw;
    }
    return static_cast<std::int64_t>(done.size()) - rejected;
}

void EventQueue::recordFailure(const Upload& upload, Date now, double retryHintSeconds) {
    if (upload.generation != identity_.generation) return;
    identity_.failures = std::min(identity_.failures + 1, kFailuresCounted);
    double jitter = std::clamp(jitter_(), 0.8, 1.2);
    // A hint that is not finite or is negative counts as zero. The longer of hint and back-off
    // wins: at three failures the back-off is 6.4 to 9.6 s, so a 30 s hint decides, with both held
    // to kLongestDelay.
    double hint = std::isfinite(retryHintSeconds) ? std::max(retryHintSeconds, 0.0) : 0.0;
    double delay = std::max(std::min(hint, kLongestDelay),
                            std::min(std::pow(2.0, static_cast<double>(identity_.failures)) * jitter, kLongestDelay));
    identity_.nextRetry = addSeconds(now, delay);
    writeIdentity();
}

}  // namespace AnalyticsKX
