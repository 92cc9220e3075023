#pragma once
// Lets a caller stop waiting for a system operation (a configuration load or
// save, an extension request) without stopping the operation itself.
//
// run() starts the operation in a main-thread task of its own and waits for
// the first of its success, its failure and the caller's cancellation. A
// cancelled caller resumes at once with Cancelled while the operation runs
// on; if it then succeeds, `onLateSuccess` runs (its failure is dropped), so
// a switch-on that completes after its caller gave up can be undone. A
// caller already cancelled starts nothing.
//
// The gate between them is taken by the operation's task and by the caller's
// cancellation, possibly on another thread; it resumes the caller once,
// outside its lock, on the caller's own executor.
//
// Thread safety: run() from main-thread coroutines of the runtime.
#include <functional>

#include <asio/awaitable.hpp>

#include "Morvik/Runtime.h"

namespace Morvik {

class CancellableWait {
public:
    using Operation = std::function<asio::awaitable<void>()>;

    static asio::awaitable<void> run(const Runtime& runtime, Operation operation, Operation onLateSuccess = {});
};

}  // namespace Morvik
