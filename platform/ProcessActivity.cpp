/*
 * Files each activity under a fresh token until that token is ended, while a separate count only
 * grows.
 */
#include "platform/ProcessActivity.h"

namespace platform {

std::shared_ptr<ProcessActivity> ProcessActivity::shared() {
    static const auto service = std::make_shared<ProcessActivity>();
    return service;
}

ProcessActivity::Token ProcessActivity::begin(std::uint64_t options, std::string_view reason) {
    std::lock_guard lock(mutex_);
    // The first token is 1, the next 2; ending one does not free its number, so a repeated end
    // cannot hit a later activity.
    const Token token = next_++;
    active_.emplace(token, Activity{options, std::string(reason)});
    ++begun_;
    return token;
}

void ProcessActivity::end(Token token) {
    std::lock_guard lock(mutex_);
    active_.erase(token);
}

std::map<ProcessActivity::Token, ProcessActivity::Activity> ProcessActivity::active() const {
    std::lock_guard lock(mutex_);
    // Copied while the lock is held, so later begins and ends leave the caller's map unchanged.
    return active_;
}

std::size_t ProcessActivity::begun() const {
    std::lock_guard lock(mutex_);
    return begun_;
}

}  // namespace platform
