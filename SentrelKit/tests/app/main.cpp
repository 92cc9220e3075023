// The app of an update in the update tests: the bundle's Wrenfield. Started
// by the update worker as the owner, it tells the helper that the new app
// runs, as the real app does once it has come up: one confirmUpdate through
// the helper's socket, retried while the new helper is still starting.
//
//   Wrenfield      confirm; exit 0 once the helper accepted it, 1 when it
//                  refused, 4 when no helper answered within 60 s
//
// With VELKO_TEST_APP_RECORD set it appends "<uid> <reply or error>" to that
// file, so a test sees who ran it and what the helper said.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "Brisko/Brand.h"
#include "Brisko/HelperCommand.h"
#include "Brisko/HelperControlSocket.h"
#include "Brisko/HelperReply.h"
#include "platform/PeerCredentials.h"

namespace {

void record(const std::string& line) {
    const char* file = std::getenv("VELKO_TEST_APP_RECORD");
    if (file == nullptr || *file == '\0') return;
    std::ofstream(file, std::ios::app) << ::getuid() << " " << line << "\n";
}

}  // namespace

int main() {
    // Signed code: no other process of its user may trace it or write its memory.
    platform::markNotDumpable();
    const auto command =
        Brisko::HelperCommand::fromJson(nlohmann::json{{"version", 1}, {"operation", "confirmUpdate"}});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string last;
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            const auto reply =
                Brisko::HelperControlSocket::exchange(command, Brisko::Brand::helperSocket().string(), 0);
            record(reply.encode());
            return reply.error ? 1 : 0;
        } catch (const std::exception& error) {
            // The new helper may not listen yet.
            last = error.what();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    record("no helper: " + last);
    return 4;
}
