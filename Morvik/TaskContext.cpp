/*
 * Swaps a thread-local context pointer as each Scope begins and ends, so nested scopes unwind to
 * the outer binding.
 */
#include "Morvik/TaskContext.h"

namespace Morvik {
namespace {

thread_local std::shared_ptr<const TaskContext> bound;

std::optional<std::string_view> idOf(const std::shared_ptr<const TaskContext>& context) {
    if (!context || !context->operationID) return std::nullopt;
    return std::string_view(*context->operationID);
}

}  // namespace

std::shared_ptr<const TaskContext> TaskContext::current() { return bound; }

// The old binding and the id are both read before the body overwrites bound.
TaskContext::Scope::Scope(std::shared_ptr<const TaskContext> context) : previous_(bound), binding_(idOf(context)) {
    bound = std::move(context);
}

TaskContext::Scope::~Scope() { bound = std::move(previous_); }

}  // namespace Morvik
