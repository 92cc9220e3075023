/*
 * Passes the shell's records to a replaceable pair of callbacks that start out as
 * pindle::runtime's own functions. One mutex guards the pair, and a callback is copied under it
 * but called after it is released.
 */
#include "desktop/app/Journal.h"

#include <mutex>

#include "desktop/diagnostics/runtime/Runtime.h"

namespace wrenfield::journal {
namespace {
std::mutex lock;
// The app's run journal unless something else is set.
Sink& sink() {
    static auto* s =
        new Sink{[](std::string_view operation, std::chrono::milliseconds elapsed, bool failed) {
                     pindle::runtime::ipc(operation, elapsed, failed);
                 },
                 [](std::string_view event, std::string_view stage) { pindle::runtime::emit(event, stage); }};
    return *s;
}
}  // namespace

void set_sink(Sink replacement) {
    std::lock_guard guard(lock);
    sink() = std::move(replacement);
}

void ipc(std::string_view operation, std::chrono::milliseconds elapsed, bool failed) {
    decltype(Sink::ipc) call;
    {
        std::lock_guard guard(lock);
        // The copy stays valid if set_sink replaces the sink meanwhile, and calling it unlocked
        // lets a callback write a record itself without deadlocking on this non-recursive mutex.
        call = sink().ipc;
    }
    if (call) call(operation, elapsed, failed);
}

void emit(std::string_view event, std::string_view stage) {
    decltype(Sink::emit) call;
    {
        std::lock_guard guard(lock);
        call = sink().emit;
    }
    if (call) call(event, stage);
}

}  // namespace wrenfield::journal
