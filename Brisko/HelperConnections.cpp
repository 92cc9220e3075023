#include "Brisko/HelperConnections.h"

#include <mutex>

namespace Brisko::HelperControlSocket {

namespace {

// Constant-initialised, so both are ready before any static constructor
// (libMorvik.so sets its share from one) runs.
std::mutex shareLock;
std::size_t share = connectionsPerProcess;
bool lineMade = false;

}  // namespace

platform::ConnectionQueue& connectionQueue() {
    // Never destroyed: a place may be given back by a thread that outlives
    // the process's static objects.
    static auto* queue = [] {
        std::lock_guard guard(shareLock);
        lineMade = true;
        return new platform::ConnectionQueue(share);
    }();
    return *queue;
}

bool keepToShare(std::size_t places) {
    std::lock_guard guard(shareLock);
    if (lineMade || places == 0 || places > connectionsPerProcess) return false;
    share = places;
    return true;
}

}  // namespace Brisko::HelperControlSocket
