// The engine stand-in itself, switch by switch, through the helper's real
// engine process and a plain HTTP client on its controller.
#include "SentrelKit/RoutingProcess.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <httplib.h>

#include "SentrelKit/EngineController.h"
#include "SentrelKit/HelperFailure.h"
#include "SentrelKit/tests/EngineTestSupport.h"

namespace SentrelKit::testing {
namespace {

using Brisko::DiagnosticEvent;

class VpnPlovekStandinTests : public ::testing::Test {
public:
    EngineFolder folder;
    // The mutex guards the list beside it, and each access below takes it. The callback holds its
    // own shared pointer, so the list lives as long as the callback does.
    std::shared_ptr<std::pair<std::mutex, std::vector<std::pair<DiagnosticEvent, std::int64_t>>>> events =
        std::make_shared<std::pair<std::mutex, std::vector<std::pair<DiagnosticEvent, std::int64_t>>>>();
    // Must stay declared after folder and events, because its initialiser uses both.
    RoutingProcess process{folder.engineTemp.string(),
                           [events = events](DiagnosticEvent event, const Brisko::DiagnosticFields& fields) {
                               std::lock_guard guard(events->first);
                               // An event without a value is stored as 0, so a 0 alone does not
                               // prove that a value was reported.
                               events->second.emplace_back(event, fields.value.value_or(0));
                           }};

    // Switches are written before the process starts. After the start is recorded, it also waits
    // for the controller's port, but only if the switches let the controller come up and stay.
    void start(const nlohmann::json& switches, const std::string& document = "") {
        folder.setSwitches(switches);
        process.start(folder.binary.string(), document.empty() ? folder.document() : document, folder.clock.string(),
                      std::nullopt, std::nullopt);
        folder.waitForStarts(1);
        // A plain {} arrives as JSON null, on which value() would throw, so the object test has to
        // come first; null counts as no switches and waits for the controller.
        if (!switches.is_object() || (switches.value("serveController", true) && !switches.contains("exitAtStart") &&
                                      !switches.contains("exitAfterMs"))) {
            eventually([&] { return EngineController::listenersBelongTo(folder.port, process.pid()); });
        }
    }
    // Only a failed connection is retried, for about four seconds of pauses (200 times 20 ms). Any
    // HTTP answer, 401 and 503 included, and any other error is returned at once, so tests can
    // check refusals without delay.
    httplib::Result get(const std::string& path, bool authorised = true) {
        httplib::Client client("127.0.0.1", folder.port);
        client.set_connection_timeout(5);
        client.set_read_timeout(30);
        httplib::Headers headers;
        if (authorised) headers.emplace("Authorization", "Bearer " + folder.secret);
        for (int attempt = 0; attempt < 200; ++attempt) {
            auto result = client.Get(path, headers);
            if (result || result.error() != httplib::Error::Connection) return result;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return client.Get(path, headers);
    }
    // Never throws on a bad answer: no response or a status other than 200 gives null, and a
    // malformed body gives a discarded value. Indexing null yields null again, so the caller's
    // comparison fails instead of crashing the test.
    nlohmann::json getJson(const std::string& path) {
        auto result = get(path);
        if (!result || result->status != 200) return nullptr;
        return nlohmann::json::parse(result->body, nullptr, false);
    }
    std::string probeName() const { return folder.context().healthDomain(); }
    // Waits for the process to end, then returns the value of the first routingExited event, or
    // nothing if there was none. The value is a raw wait status with the exit code in the second
    // byte: exit 3 gives 3 << 8, or 768. Because the first match wins, a test that starts the
    // process several times must clear events between runs.
    std::optional<std::int64_t> exitStatus() {
        eventually([&] { return !process.isRunning(); });
        std::lock_guard guard(events->first);
        for (const auto& [event, value] : events->second) {
            if (event == DiagnosticEvent::routingExited) return value;
        }
        return std::nullopt;
    }
};

TEST_F(VpnPlovekStandinTests, controllerAnswersAsTheHelperExpects) {
    start({});
    EXPECT_EQ(get("/apps", false)->status, 401);
    auto apps = getJson("/apps");
    EXPECT_EQ(apps["digest"].get<std::string>().size(), 64u);
    // The digest follows apps.json as it is on disk at each request.
    auto policy = Brisko::RoutingPolicy::initial();
    // Changing the policy changes the bytes of apps.json, which must give another digest without a
    // restart.
    policy.apps = {"/Applications/Example.app"};
    writeAll(folder.state / "apps.json", Brisko::PlovekConfiguration::apps(policy));
    EXPECT_NE(getJson("/apps")["digest"], apps["digest"]);
    // These are DNS response codes: 0 for an answer and 3 for a name that does not exist. Only the
    // probe's name is answered.
    EXPECT_EQ(getJson("/dns/query?name=" + probeName() + "&type=A")["Status"], 0);
    EXPECT_EQ(getJson("/dns/query?name=other.invalid&type=A")["Status"], 3);
    auto first = getJson("/traffic/totals");
    auto second = getJson("/traffic/totals");
    // Strictly greater, so the counters have to move between two requests even without traffic.
    EXPECT_GT(second["downloadTotal"].get<std::uint64_t>(), first["downloadTotal"].get<std::uint64_t>());
    EXPECT_TRUE(getJson("/connections").contains("uploadTotal"));

    policy.sites = {"example.com"};
    writeAll(folder.state / "sites.json", Brisko::PlovekConfiguration::sites(policy));
    httplib::Client client("127.0.0.1", folder.port);
    httplib::Headers headers{{"Authorization", "Bearer " + folder.secret}};
    auto check = client.Post("/sites/check", headers, R"({"url":"https://www.example.com/a","readyOnly":true})",
                             "application/json");
    ASSERT_TRUE(check);
    auto finding = nlohmann::json::parse(check->body);
    EXPECT_EQ(finding["site"], "example.com");
    EXPECT_EQ(finding["verdict"], "direct");
    EXPECT_EQ(finding["ready"], true);
    auto elsewhere =
        client.Post("/sites/check", headers, R"({"url":"https://other.org/","readyOnly":false})", "application/json");
    EXPECT_EQ(nlohmann::json::parse(elsewhere->body)["verdict"], "vpn");

    // The handshake clock file holds a Unix time.
    EXPECT_GT(std::stoll(readAll(folder.clock)), 1'600'000'000);
    auto requests = folder.records("request");
    ASSERT_FALSE(requests.empty());
    // Requests are recorded in order, refused ones too: the first is the call without a token at
    // the top of this test, the second its authorised repeat. New requests have to go after those
    // two.
    EXPECT_EQ(requests[0]["path"], "/apps");
    EXPECT_EQ(requests[0]["authorised"], false);
    EXPECT_EQ(requests[1]["authorised"], true);
    process.stop();
    // A process killed by the signal itself would report 15 here, so 0 shows that it handled
    // SIGTERM and exited.
    EXPECT_EQ(exitStatus(), 0);  // SIGTERM ends it with status 0
}

TEST_F(VpnPlovekStandinTests, eachSwitch) {
    struct Case {
        const char* name;
        nlohmann::json switches;
        std::function<void(VpnPlovekStandinTests&)> check;
    };
    // Each case pairs a set of switches with a check that runs while that process is up, or just
    // after it ended by itself.
    const std::vector<Case> cases = {
        {"exit at start", {{"exitAtStart", 3}}, [](auto& t) { EXPECT_EQ(t.exitStatus(), 3 << 8); }},
        {"never ready",
         {{"neverReady", true}},
         [](auto& t) { EXPECT_EQ(t.getJson("/dns/query?name=" + t.probeName() + "&type=A")["Status"], 2); }},
        {"ready after",
         {{"readyAfterMs", 400}},
         [](auto& t) {
             // 2 is the DNS code for a server failure. It must be seen first, before the 400 ms
             // are over, and then give way to 0 on the same query.
             EXPECT_EQ(t.getJson("/dns/query?name=" + t.probeName() + "&type=A")["Status"], 2);
             EXPECT_TRUE(
                 eventually([&] { return t.getJson("/dns/query?name=" + t.probeName() + "&type=A")["Status"] == 0; }));
         }},
        {"exit after", {{"exitAfterMs", 100}, {"exitStatus", 4}}, [](auto& t) { EXPECT_EQ(t.exitStatus(), 4 << 8); }},
        {"wrong digest twice",
         {{"wrongDigestQueries", 2}},
         [](auto& t) {
             // Two queries get the zero digest and the third a real one. The count works because
             // start() waits for the port without asking /apps; a request there would use one up.
             const std::string zero(64, '0');
             EXPECT_EQ(t.getJson("/apps")["digest"], zero);
             EXPECT_EQ(t.getJson("/apps")["digest"], zero);
             EXPECT_NE(t.getJson("/apps")["digest"], zero);
         }},
        {"wrong digest always",
         {{"wrongDigestQueries", -1}},
         [](auto& t) {
             // Four queries, more than the two of the case above, show that -1 does not run out as
             // a small count would.
             for (int i = 0; i < 4; ++i) EXPECT_EQ(t.getJson("/apps")["digest"], std::string(64, '0'));
         }},
        {"upper-case digest",
         {{"upperCaseDigest", true}},
         [](auto& t) {
             const std::string digest = t.getJson("/apps")["digest"];
             // Digits look the same in both cases, so only the letters a to f can give away a
             // lower-case digest.
             EXPECT_EQ(digest.find_first_of("abcdef"), std::string::npos);
         }},
        {"status per endpoint",
         {{"status", {{"/sites/check", 500}, {"/dns/query", 503}}}},
         [](auto& t) {
             httplib::Client client("127.0.0.1", t.folder.port);
             client.set_read_timeout(30);
             auto check = client.Post("/sites/check", {{"Authorization", "Bearer " + t.folder.secret}},
                                      R"({"url":"https://a.example/","readyOnly":false})", "application/json");
             ASSERT_TRUE(check) << httplib::to_string(check.error());
             EXPECT_EQ(check->status, 500);
             // The name is not the probe's and would normally get a DNS answer with status 200;
             // the switch replaces the HTTP status whatever the query.
             EXPECT_EQ(t.get("/dns/query?name=x&type=A")->status, 503);
         }},
        {"totals 404, padded connections",
         {{"totals404", true}, {"connectionsPadding", 5'000'000}},
         [](auto& t) {
             EXPECT_EQ(t.get("/traffic/totals")->status, 404);
             auto connections = t.get("/connections");
             ASSERT_TRUE(connections);
             // At least, not exactly: the padding comes on top of the ordinary fields.
             EXPECT_GE(connections->body.size(), 5'000'000u);
         }},
        {"totals body",
         {{"totalsBody", R"({"uploadTotal":5})"}},
         [](auto& t) { EXPECT_EQ(t.get("/traffic/totals")->body, R"({"uploadTotal":5})"); }},
        {"no controller",
         {{"serveController", false}},
         [](auto& t) {
             httplib::Client client("127.0.0.1", t.folder.port);
             client.set_connection_timeout(1);
             // Calls the client directly, because get() would spend about four seconds retrying
             // the refused connection. The next line rules out that the port is closed only
             // because the process died.
             EXPECT_FALSE(client.Get("/apps"));
             EXPECT_TRUE(t.process.isRunning());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A start recorded by the previous case would satisfy the wait in start() before the new
        // process is up.
        fs::remove(folder.bin / "vpn-plovek.record.jsonl");
        {
            std::lock_guard guard(events->first);
            // Otherwise exitStatus() could return the exit of an earlier case.
            events->second.clear();
        }
        start(c.switches);
        c.check(*this);
        // All cases share one folder and port, so the process must be gone before the next one
        // starts.
        process.stop();
    }
}

TEST_F(VpnPlovekStandinTests, refusesDocumentsWithoutTunnelOutboundsOrController) {
    auto valid = nlohmann::json::parse(folder.document());
    // Applies one change to a copy of the valid document, so each case is wrong in one respect
    // only. The change may also replace a value, as the case with another controller address does.
    auto without = [&](const std::function<void(nlohmann::json&)> change) {
        auto doc = valid;
        change(doc);
        return doc.dump();
    };
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"not JSON", "{not json"},
        {"no endpoint", without([](auto& d) { d.erase("endpoints"); })},
        {"no outbounds", without([](auto& d) { d.erase("outbounds"); })},
        {"controller elsewhere",
         without([](auto& d) { d["experimental"]["clash_api"]["external_controller"] = "0.0.0.0:4000"; })},
        {"no secret", without([](auto& d) { d["experimental"]["clash_api"].erase("secret"); })},
    };
    for (const auto& [name, document] : cases) {
        SCOPED_TRACE(name);
        {
            std::lock_guard guard(events->first);
            events->second.clear();
        }
        folder.setSwitches({});
        // Not through start(), which would wait for a controller that never comes and would let
        // this exception fail the test.
        try {
            process.start(folder.binary.string(), document, folder.clock.string(), std::nullopt, std::nullopt);
        } catch (const HelperFailureException&) {
            // It may end before the document is in.
        }
        // Exit code 1, or 256 as a raw wait status. The wait inside also makes sure the process
        // has ended before the next case starts another.
        EXPECT_EQ(exitStatus(), 1 << 8);
        // The diagnostic may arrive after the exit, so it is polled for. The lock is taken anew on
        // each try, which leaves the callback room to add events between tries.
        EXPECT_TRUE(eventually([&] {
            std::lock_guard guard(events->first);
            for (const auto& [event, value] : events->second) {
                if (event == DiagnosticEvent::routingDiagnostic) return true;
            }
            return false;
        }));
    }
}

TEST_F(VpnPlovekStandinTests, flowsAskTheBrokerAndHoldTheirConnection) {
    // A broker that acknowledges every 41-byte request with one byte.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0, so the system picks a free one; getsockname below reads it back for the
    // engine's argument.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::listen(listener, 4);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string key(64, 'a');
    std::vector<unsigned char> received(41);
    bool closedAfterHold = false;
    std::thread broker([&] {
        int connection = ::accept(listener, nullptr, nullptr);
        std::size_t got = 0;
        // TCP may deliver the 41 bytes in pieces, so it reads until all are in. A closed or failed
        // connection ends the loop early and leaves the rest zero, which the byte checks below
        // would show.
        while (got < received.size()) {
            ssize_t n = ::recv(connection, received.data() + got, received.size() - got, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        const unsigned char ack = 1;
        ::send(connection, &ack, 1, MSG_NOSIGNAL);
        unsigned char extra;
        // Blocks until the other side sends or closes. Only an orderly close returns 0, so a
        // further byte after the acknowledgement would leave this false.
        closedAfterHold = ::recv(connection, &extra, 1, 0) == 0;
        ::close(connection);
    });
    folder.setSwitches(
        {{"flows", {{{"protocol", 6}, {"localPort", 8080}, {"peer", "1.1.1.1"}, {"peerPort", 443}, {"holdMs", 200}}}}});
    // Started directly because start() has no way to pass the broker's argument: port, address and
    // key joined by commas. The port is converted from network order before it is printed.
    process.start(folder.binary.string(), folder.document(), folder.clock.string(), std::nullopt,
                  std::to_string(ntohs(address.sin_port)) + ",0.0.0.0," + key);
    // The thread writes received and closedAfterHold, so both may be read only after this join.
    broker.join();
    ::close(listener);
    EXPECT_TRUE(eventually([&] { return !folder.records("flow").empty(); }));
    auto flows = folder.records("flow");
    ASSERT_EQ(flows.size(), 1u);
    EXPECT_EQ(flows[0]["acknowledged"], true);
    // The key's 64 hexadecimal digits travel as 32 bytes, so "aa" becomes 0xaa at the front and
    // the flow itself begins at byte 32.
    EXPECT_EQ(received[0], 0xaa);
    // The flow's layout is protocol (1 byte), local port (2), peer address (4) and peer port (2),
    // which with the key makes 32 + 9 = 41.
    EXPECT_EQ(received[32], 6);
    // Ports are sent high byte first: 8080 is 0x1f90, so 0x1f comes before 0x90. In the same way
    // 443 is 0x01bb and fills bytes 39 and 40.
    EXPECT_EQ(received[33], 0x1f);
    EXPECT_EQ(received[34], 0x90);
    EXPECT_EQ(received[35], 1);
    EXPECT_EQ(received[39], 0x01);
    EXPECT_EQ(received[40], 0xbb);
    EXPECT_TRUE(closedAfterHold);
    process.stop();
}

}  // namespace
}  // namespace SentrelKit::testing
