#include "desktop/agent/BlockingPool.h"

namespace kestrow_agent::diagnostics {

asio::thread_pool& blocking_pool() {
    // Never destroyed: an abandoned job may still run when the process exits,
    // and joining it then would hold the exit up.
    static auto* pool = new asio::thread_pool(8);
    return *pool;
}

}  // namespace kestrow_agent::diagnostics
