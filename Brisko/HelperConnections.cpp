#include "Brisko/HelperConnections.h"

namespace Brisko::HelperControlSocket {

platform::ConnectionQueue& connectionQueue() {
    // Never destroyed: a place may be given back by a thread that outlives
    // the process's static objects.
    static auto* queue = new platform::ConnectionQueue(connectionsPerProcess);
    return *queue;
}

}  // namespace Brisko::HelperControlSocket
