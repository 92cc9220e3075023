// A program signed as the app, for the tests of the guard's store socket and
// the helper's socket: it makes one call as the app makes it, so that a test
// can start it under a preload that hides code in it and see the call
// refused.
//
//   guard-app-peer store on|off     the content filter, through the guard
//   guard-app-peer helper SOCKET    a status command to the helper
//
// Exits 0 when the call was served, 3 when it was refused or went unanswered,
// 64 on a wrong command line. The error goes to standard error.
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include "Brisko/FilterStore.h"
#include "Brisko/HelperCommand.h"
#include "Brisko/HelperControlSocket.h"
#include "Brisko/HelperReply.h"
#include "platform/PeerCredentials.h"

int main(int argc, char** argv) {
    // Signed code: no other process of its user may trace it or write its memory.
    platform::markNotDumpable();
    if (argc != 3) return 64;
    const std::string mode = argv[1], argument = argv[2];
    try {
        if (mode == "store" && (argument == "on" || argument == "off")) {
            Brisko::FilterStore::setFilterEnabled(argument == "on", std::chrono::seconds(5));
            return 0;
        }
        if (mode == "helper") {
            auto reply = Brisko::HelperControlSocket::exchange(
                Brisko::HelperCommand(Brisko::HelperCommand::Operation::status), argument, 0);
            return reply.error ? 3 : 0;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "guard-app-peer: %s\n", error.what());
        return 3;
    }
    return 64;
}
