#pragma once
// A private copy of the engine stand-in with its switches and record file,
// a state folder with the three rule sets, and the documents to start it.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Brisko/PlovekConfiguration.h"
#include "Brisko/tests/TunnelFixtures.h"
#include "SentrelKit/tests/Eventually.h"
#include "platform/tests/TempFolder.h"

namespace SentrelKit::testing {

namespace fs = std::filesystem;

// The runtime takes only validated values, as the listener's decoding makes them.
inline Brisko::ValidatedStartRequest checked(Brisko::TunnelStartRequest request) {
    return Brisko::ValidatedStartRequest::check(std::move(request), std::chrono::system_clock::now());
}
inline Brisko::ValidatedPolicy checked(Brisko::RoutingPolicy policy) {
    return Brisko::ValidatedPolicy::check(std::move(policy));
}

// A missing file reads as an empty string, not an error, so `records` gives an empty list before
// the record file exists.
inline std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Replaces the whole content. The parent folder must already exist, since `ofstream` creates none,
// and a failed write is not reported.
inline void writeAll(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A loopback port that was free a moment ago.
inline std::uint16_t freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // `sin_port` stays 0 from the zero initialisation, which makes `bind` choose a free port;
    // `getsockname` then reads back which one.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

class EngineFolder {
public:
    // Must stay the first member: the paths below are initialised from it in declaration order.
    platform::testing::TempFolder temp;
    fs::path bin = temp / "bin";
    fs::path binary = bin / "vpn-plovek";
    fs::path state = temp / "state";
    fs::path engineTemp = state / "tmp";
    fs::path clock = state / "handshake-clock";
    std::string secret = std::string("Abcdefghij_klmnopqrst-uvwxyz0123456789ABCDE");  // 43
    std::uint16_t port = freePort();
    std::string label = std::string(40, 'p');

    EngineFolder() {
        fs::create_directories(bin);
        fs::create_directories(state);
        fs::permissions(state, fs::perms::owner_all);
        fs::copy_file(VELKO_PLOVEK_STANDIN, binary);
        const auto policy = Brisko::RoutingPolicy::initial();
        writeAll(state / "sites.json", Brisko::PlovekConfiguration::sites(policy));
        writeAll(state / "apps.json", Brisko::PlovekConfiguration::apps(policy));
        writeAll(state / "country.json", Brisko::PlovekConfiguration::policy(policy));
    }

    // Each call replaces all earlier switches; nothing is merged.
    void setSwitches(const nlohmann::json& switches) { writeAll(bin / "vpn-plovek.switches.json", switches.dump()); }

    Brisko::PlovekConfiguration::Context context() const {
        return Brisko::PlovekConfiguration::Context("en0", state.string(), port, secret, label);
    }
    std::string document(const Brisko::TunnelStartRequest& request = Brisko::testing::validRequest(),
                         const std::string& transport = "wireguard") const {
        return Brisko::PlovekConfiguration::make(request, context(), transport);
    }

    std::vector<nlohmann::json> records(const std::string& kind = "start") const {
        std::vector<nlohmann::json> out;
        std::istringstream lines(readAll(bin / "vpn-plovek.record.jsonl"));
        for (std::string line; std::getline(lines, line);) {
            // With exceptions off, a line that is not valid JSON, such as one still being written,
            // gives a discarded value that `is_object` rejects, so polling can go on.
            auto entry = nlohmann::json::parse(line, nullptr, false);
            if (entry.is_object() && entry.value("kind", "") == kind) out.push_back(entry);
        }
        return out;
    }
    std::vector<nlohmann::json> waitForStarts(std::size_t count) const {
        // The result of the wait is dropped: after the limit the list may hold fewer than `count`
        // entries, so check its size before indexing.
        eventually([&] { return records().size() >= count; });
        return records();
    }
};

}  // namespace SentrelKit::testing
