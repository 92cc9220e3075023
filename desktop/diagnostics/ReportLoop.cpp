/*
 * Decides in each pass what to report and when to send it. begin_pass stores the time and observed
 * state that the later steps use, export_reply compares the exported state with the journal and
 * may queue a report, next_request hands out the oldest one, and send_reply removes it or puts off
 * the next attempt. Changes to the journal set unsaved_, and next_request yields nothing until a
 * successful save has cleared it, so a report is on disk before it is sent. A driver must keep the
 * order of calls seen in run_pass.
 */
#include "desktop/diagnostics/ReportLoop.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "Brisko/Brand.h"
#include "desktop/diagnostics/Architecture.h"
#include "desktop/diagnostics/StateSanitize.h"
#include "platform/UUID.h"

namespace wrenfield::diagnostic_reporting {
namespace {

using nlohmann::json;

// Tried from the front, so the order must stay descending; 0 sends the state with empty logs.
constexpr std::size_t excerpt_limits[] = {8'000, 4'000, 2'000, 1'000, 500, 0};

std::string text_of(const json& object, const char* key) {
    if (!object.is_object()) return {};
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A clock set back gives age 0, never a wrapped huge one.
std::uint64_t age(std::uint64_t now, std::uint64_t then) { return now >= then ? now - then : 0; }

std::string lower_uuid() {
    std::string id = platform::UUID::random().toString();
    std::transform(id.begin(), id.end(), id.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return id;
}

// Bytes that are not valid UTF-8 are replaced; by default dump would throw on them.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

ObservedState OBSERVED;

void ObservedState::record(const json& state) {
    if (!state.is_object() || !state.contains("phase") || !state["phase"].is_string()) return;
    // Built before the lock is taken, which then covers only the move.
    Observed next{text_of(state, "username"), text_of(state, "phase"), text_of(state, "error"),
                  text_of(state, "setupState"), true};
    std::lock_guard guard(lock_);
    value_ = std::move(next);
}

Observed ObservedState::copy() const {
    std::lock_guard guard(lock_);
    return value_;
}

std::pair<std::string, bool> cut_tail(const std::string& text, std::size_t limit) {
    if (text.size() <= limit) return {text, false};
    if (limit == 0) return {std::string(), true};
    // For "ab\ncd\nef\n" (9 bytes) and limit 7 the cut falls at 2, inside the first line, and the
    // text after the next line end is "cd\nef\n". Limit 6 cuts at 3, right behind a line end, and
    // keeps the same text. UTF-8 continuation bytes are stepped over first. A last line longer
    // than the limit leaves nothing.
    std::size_t at = text.size() - limit;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    if (at > 0 && text[at - 1] == '\n') return {text.substr(at), true};
    auto line_end = text.find('\n', at);
    if (line_end == std::string::npos) return {std::string(), true};
    return {text.substr(line_end + 1), true};
}

ReportLoop::ReportLoop(Journal journal) : journal_(std::move(journal)) {
    // Entries that would not pass the send check are dropped now, so the
    // file loses them at the next save.
    auto& queue = journal_.queue;
    // The check reads the journal's installation and subject but not its queue, so it can run
    // while the queue is being rearranged.
    auto kept = std::remove_if(queue.begin(), queue.end(),
                               [&](const Pending& pending) { return !checked_request(pending, journal_); });
    if (kept != queue.end()) {
        queue.erase(kept, queue.end());
        unsaved_ = true;
    }
}

void ReportLoop::prune() {
    auto& queue = journal_.queue;
    auto kept = std::remove_if(queue.begin(), queue.end(),
                               [&](const Pending& pending) { return age(now_, pending.created) >= day_seconds; });
    if (kept != queue.end()) {
        queue.erase(kept, queue.end());
        unsaved_ = true;
    }
}

bool ReportLoop::begin_pass(std::uint64_t now, Observed observed) {
    now_ = now;
    observed_ = std::move(observed);
    std::uint64_t today = now / day_seconds;
    // The export can be spared only for the user seen at the last usable reply; for another user
    // the account may have changed, which only the export can tell.
    if (observed_.recorded && !observed_.username.empty() && previous_user_ && *previous_user_ == observed_.username) {
        // With the day's budget used up an export could add no report. Old entries are pruned here
        // because export_reply, which otherwise does it, will not run.
        if (journal_.budget_day == today && journal_.count >= daily_budget) {
            prune();
            return false;
        }
        std::string key = failure_key(json(observed_.phase), observed_.error, observed_.setupState);
        // Same failure key, or still none, and a report less than a day old: no reason for a new
        // one would be found. A daily of 0 means that no report has been queued for this subject.
        if (key == journal_.failure && journal_.daily != 0 && age(now, journal_.daily) < day_seconds) {
            prune();
            return false;
        }
        return true;
    }
    // Signed out with nothing stored. If a subject or a queue remains, the export is still wanted
    // so that export_reply can clear them.
    if (observed_.recorded && observed_.username.empty() && journal_.subject.empty() && journal_.queue.empty())
        return false;
    return true;
}

void ReportLoop::export_reply(const std::optional<json>& reply) {
    // A reply without a state object says nothing about the account: it
    // counts as a failed request rather than a sign-out that would drop the
    // reports not yet accepted.
    if (!reply || !reply->is_object() || !reply->contains("state") || !(*reply)["state"].is_object()) return;
    const json& state = (*reply)["state"];
    std::string subject = text_of(state, "subject");
    // A sign-out reads as an empty subject and lands here too. The installation id, budget day and
    // count stay, so changing accounts does not renew the budget.
    if (subject != journal_.subject) {
        journal_.queue.clear();
        journal_.subject = subject;
        journal_.daily = 0;
        journal_.failure.clear();
        unsaved_ = true;
    } else {
        prune();
    }

    if (!subject.empty() && state.contains("phase") && state["phase"].is_string()) {
        std::uint64_t today = now_ / day_seconds;
        if (journal_.budget_day != today) {
            journal_.budget_day = today;
            journal_.count = 0;
            unsaved_ = true;
        }
        std::string key = failure_key(state["phase"], text_of(state, "error"), text_of(state, "setupState"));
        // With a stored key, an empty one now means recovery and a different one a new failure; an
        // unchanged key waits until a day has passed.
        const char* reason = nullptr;
        if (!key.empty() && key != journal_.failure)
            reason = "failure";
        else if (key.empty() && !journal_.failure.empty())
            reason = "recovery";
        else if (journal_.daily == 0 || age(now_, journal_.daily) >= day_seconds)
            reason = "daily";
        if (reason && journal_.count < daily_budget) {
            // The journal's marks move only with a queued report. When none could be built, the
            // next export finds the same reason again.
            if (auto request = build_report(*reply, state, subject, reason)) {
                journal_.queue.push_back(Pending{now_, std::move(*request)});
                // A ninth report pushes out the oldest.
                if (journal_.queue.size() > queue_capacity) journal_.queue.erase(journal_.queue.begin());
                journal_.failure = key;
                ++journal_.count;
                journal_.daily = now_;
                unsaved_ = true;
            }
        }
    }
    // Reached only after a reply with a state, so a failed first export is asked for again in the
    // next pass.
    if (observed_.recorded) previous_user_ = observed_.username;
}

std::optional<json> fit_report(const ReportParts& parts, std::size_t payload_max, std::size_t request_max) {
    for (std::size_t limit : excerpt_limits) {
        json snapshot = {{"state", parts.state}};
        for (const auto& [name, component] : parts.components) {
            auto [excerpt, cut] = cut_tail(component.text, limit);
            snapshot[name] =
                json{{"available", component.available}, {"jsonl", excerpt}, {"truncated", component.truncated || cut}};
        }
        json payload = {{"appVersion", Brisko::Brand::version},
                        {"architecture", pindle::architecture},
                        {"generatedAtUnix", parts.now},
                        {"platform", pindle::platform_name},
                        {"schemaVersion", 1},
                        {"snapshot", std::move(snapshot)}};
        std::string payload_text = compact(payload);
        // Both sizes are tested because the payload becomes a string inside the request, where its
        // quotes are escaped again: {"a":1} grows from 7 bytes to 11.
        if (payload_text.size() > payload_max) continue;
        json request = {{"installationID", parts.installation}, {"operation", "reportDiagnostics"},
                        {"payload", std::move(payload_text)},   {"reason", parts.reason},
                        {"reportID", parts.report_id},          {"subject", parts.subject}};
        if (compact(request).size() > request_max) continue;
        return request;
    }
    return std::nullopt;
}

std::optional<json> ReportLoop::build_report(const json& reply, const json& state, const std::string& subject,
                                             const char* reason) const {
    ReportParts parts;
    parts.state = pindle::sanitize_state(state, false);
    // The last millisecond of the current second, 10 giving 10,999, so that nothing logged within
    // it lies later than now. A time too large to multiply gives the maximum instead of wrapping.
    std::uint64_t now_ms = now_ > (std::numeric_limits<std::uint64_t>::max() - 999) / 1000
                               ? std::numeric_limits<std::uint64_t>::max()
                               : now_ * 1000 + 999;
    for (const char* name : {"client", "helper"})
        if (auto component = sanitize_component(reply, name, now_ms)) parts.components.emplace_back(name, *component);
    parts.now = now_;
    parts.subject = subject;
    parts.report_id = lower_uuid();
    parts.installation = journal_.installation;
    parts.reason = reason;
    return fit_report(parts);
}

std::optional<json> ReportLoop::next_request() {
    if (unsaved_ || now_ < next_send_ || journal_.queue.empty()) return std::nullopt;
    auto request = checked_request(journal_.queue.front(), journal_);
    // A dropped entry also ends this pass's sending, since the changed queue must be saved before
    // the next entry can go out.
    if (!request) {
        journal_.queue.erase(journal_.queue.begin());
        unsaved_ = true;
    }
    return request;
}

void ReportLoop::send_reply(const std::optional<json>& reply) {
    // Only a boolean true accepts; anything else is treated like a failed request and keeps the
    // report queued.
    bool accepted = reply && reply->is_object() && reply->contains("accepted") && (*reply)["accepted"].is_boolean() &&
                    (*reply)["accepted"].get<bool>();
    if (accepted) {
        if (!journal_.queue.empty()) journal_.queue.erase(journal_.queue.begin());
        retry_delay_ = first_retry_delay;
        next_send_ = 0;
        unsaved_ = true;
    } else {
        // Counted from the start of the pass. A first failure at 1,000 sets 1,060; the waits then
        // run 120, 240, 480, 960, 1,920 and 3,600 s, where they stay until a report is accepted.
        next_send_ = now_ + retry_delay_;
        retry_delay_ = std::min(retry_delay_ * 2, last_retry_delay);
    }
}

void ReportLoop::run_pass(std::uint64_t now, const Observed& observed, const Host& host) {
    if (begin_pass(now, observed)) export_reply(host.request(json{{"operation", "diagnostics"}}, 10));
    // Also needed when no export was asked for, as begin_pass may have pruned the queue.
    if (needs_save()) saved(host.save(journal_));
    if (auto request = next_request()) {
        send_reply(host.request(*request, 30));
        // Stores the removal of an accepted report, so that a restart does not send it again.
        if (needs_save()) saved(host.save(journal_));
    }
}

}  // namespace wrenfield::diagnostic_reporting
