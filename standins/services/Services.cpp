#include "standins/services/Services.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <span>
#include <thread>
#include <variant>

#include "Brisko/Brand.h"
#include "api/runtime/testing/TestCertificates.h"
#include "platform/AtomicFile.h"
#include "platform/Random.h"
#include "platform/Sha256.h"
#include "platform/UUID.h"
#include "standins/services/FormFields.h"

namespace velko_services {

namespace {

using json = nlohmann::json;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr std::string_view clientID = "velkovpn-macos";
constexpr std::string_view redirectURI = "com.velkovpn.desktop://auth/callback";
constexpr std::string_view scopes = "openid profile offline_access";
// One MiB. makeServer gives this limit to the library, which refuses a larger body before handle
// is called.
constexpr std::size_t maximumBody = 1024 * 1024;

// ---- small codecs ----------------------------------------------------------

std::string base64(std::span<const std::uint8_t> bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), int(bytes.size()));
    out.resize(std::size_t(written));
    return out;
}

// "+" becomes "-", "/" becomes "_" and the padding goes. A 32-byte digest is 44 characters with
// one "=" in standard base64, so 43 remain, the length authorize demands of a code_challenge.
std::string base64url(std::span<const std::uint8_t> bytes) {
    std::string text = base64(bytes);
    std::string out;
    for (char c : text) {
        if (c == '+')
            out.push_back('-');
        else if (c == '/')
            out.push_back('_');
        else if (c != '=')
            out.push_back(c);
    }
    return out;
}

// The bytes of canonical, padded standard base64, or none.
std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text) {
    // The cap of 4096 characters bounds the buffer and keeps the casts to int in range. Empty text
    // is refused rather than decoded to no bytes.
    if (text.empty() || text.size() % 4 != 0 || text.size() > 4096) return std::nullopt;
    // EVP_DecodeBlock skips white space at the ends by itself. Refusing it here keeps the
    // character count and the decoded length in step.
    for (char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=') return std::nullopt;
    std::vector<std::uint8_t> out(text.size() / 4 * 3);
    int length = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    if (length < 0) return std::nullopt;
    // The decoder returns padding as zero bytes: 44 characters ending in one "=" come back as 33
    // bytes, of which 32 are real.
    std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    out.resize(std::size_t(length) - padding);
    if (base64(out) != text) return std::nullopt;  // refuses stray padding and non-zero spare bits
    return out;
}

// The default 32 random bytes make 43 characters. A token carries no meaning in its text; what it
// allows is found in the State maps under it.
std::string randomToken(std::size_t bytes = 32) { return base64url(platform::randomBytes(bytes)); }

// Checks the form alone: hyphens at 8, 13, 18 and 23 and lower-case hex elsewhere. The version and
// variant digits are not looked at. Refusing upper case means one UUID cannot name two devices
// through two spellings.
bool isLowerUUID(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Empty text passes, so the caller has to check the length as well.
bool isBase64urlText(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; });
}

// Code points of valid UTF-8, or none.
std::optional<std::size_t> utf8Length(std::string_view text) {
    // count rises once for each character while i jumps over all its bytes: "é" takes two bytes
    // and counts 1.
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) {
        auto byte = static_cast<unsigned char>(text[i]);
        std::size_t length = byte < 0x80           ? 1
                             : (byte >> 5) == 0x6  ? 2
                             : (byte >> 4) == 0xE  ? 3
                             : (byte >> 3) == 0x1E ? 4
                                                   : 0;
        // Length 0 means a stray continuation byte or an impossible lead byte. The second test
        // keeps the loop below inside the text when it ends in the middle of a character.
        if (length == 0 || i + length > text.size()) return std::nullopt;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return std::nullopt;
        i += length;
    }
    return count;
}

// Works byte by byte and leaves letters, digits and "-._~" as they are. A space becomes "%20", not
// "+", and "é" becomes "%C3%A9".
std::string percentEncode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 15]);
        }
    }
    return out;
}

// "Sat, 19 Dec 2026 09:04:02 GMT", the HTTP date form.
std::string httpDate(std::int64_t seconds) {
    // Day 0 of the Unix epoch was a Thursday, so the table starts there. The names are fixed in
    // English because the HTTP form does not follow the locale.
    static constexpr std::array<const char*, 7> days = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
    static constexpr std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::chrono::sys_seconds moment{std::chrono::seconds(seconds)};
    auto day = std::chrono::floor<std::chrono::days>(moment);
    std::chrono::year_month_day date{day};
    std::chrono::hh_mm_ss time{moment - day};
    // The remainder of a negative day is negative, so 7 is added before the second remainder: day
    // -1 gives -1, then 6, the Wednesday before the epoch.
    auto weekday = ((day.time_since_epoch().count() % 7) + 7) % 7;
    char out[40];
    std::snprintf(out, sizeof out, "%s, %02u %s %04d %02d:%02d:%02d GMT", days[std::size_t(weekday)],
                  unsigned(date.day()), months[unsigned(date.month()) - 1], int(date.year()), int(time.hours().count()),
                  int(time.minutes().count()), int(time.seconds().count()));
    return out;
}

std::int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Only the public half is returned, in base64. The private half is freed on return, so the text
// has the form of a real key but nothing here can answer for it.
std::string x25519PublicKey() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"),
                                                            EVP_PKEY_free);
    if (!key) throw StartError("velko-services: cannot make an X25519 key pair");
    std::array<std::uint8_t, 32> raw{};
    std::size_t length = raw.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &length) != 1 || length != raw.size())
        throw StartError("velko-services: cannot read the X25519 public key");
    return base64(raw);
}

// Only a difference in length returns early. Texts of equal length are compared in full, so the
// time taken does not tell where they first differ.
bool equalSecrets(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- strict JSON input -------------------------------------------------------

struct InputError {
    // Goes to the client as the message of a 400. It names the member at fault and does not repeat
    // its value.
    std::string message;
};

// The object's members, refusing unknown keys, missing required ones and
// values that are not strings.
std::variant<std::map<std::string, std::string>, InputError> stringMembers(
    const json& body, std::initializer_list<std::string_view> required,
    std::initializer_list<std::string_view> optional = {}) {
    if (!body.is_object()) return InputError{"the body must be a JSON object"};
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : body.items()) {
        bool known = std::find(required.begin(), required.end(), key) != required.end() ||
                     std::find(optional.begin(), optional.end(), key) != optional.end();
        if (!known) return InputError{"unknown member " + key};
        // Null counts as absent for an optional member: {"platform": null} leaves no entry. Null
        // in a required member goes on to the next check and is refused as no string.
        if (value.is_null() && std::find(optional.begin(), optional.end(), key) != optional.end()) continue;
        if (!value.is_string()) return InputError{key + " must be a string"};
        out[key] = value.get<std::string>();
    }
    // Runs after the loop, so an unknown or mistyped member is reported ahead of a missing one.
    for (auto key : required)
        if (!out.contains(std::string(key))) return InputError{"missing member " + std::string(key)};
    return out;
}

}  // namespace

// Compares names without regard to case, as HTTP requires, and gives the first match. Later values
// of a repeated header are not seen.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
            return value;
    return std::nullopt;
}

nlohmann::json RecordedRequest::toJson() const {
    json fields = json::array();
    for (const auto& [key, value] : headers) fields.push_back(json::array({key, value}));
    // Bodies are bytes; invalid UTF-8 is replaced so the record stays JSON.
    return {{"origin", origin}, {"method", method},  {"path", path},
            {"query", query},   {"headers", fields}, {"body", body}};
}

// ---- the shared state ----------------------------------------------------------

struct Services::State {
    // One authorization code, stored under its text. It stays in the map after use, because used
    // and grant let token() recognise a second presentation and withdraw what the first one gave.
    struct Code {
        std::int64_t userID;
        // The base64url SHA-256 of a verifier that the client keeps. token() hashes the verifier
        // it is sent and compares the two texts.
        std::string challenge;
        SteadyTime issued;
        bool used = false;
        // Empty until an exchange succeeds; a used code without it gave out no tokens.
        std::optional<std::int64_t> grant;
    };
    // One completed code exchange. Access and refresh tokens carry its number, those from later
    // refreshes too, so they can be ended together.
    struct Grant {
        std::int64_t userID;
        bool revoked = false;
    };
    struct AccessToken {
        std::int64_t grant;
        // Steady time, so setting the system clock neither shortens nor stretches a token's life.
        SteadyTime expires;
        bool revoked = false;
    };
    struct RefreshToken {
        std::int64_t grant;
        // Set when the token is exchanged or its grant is revoked, and not cleared again.
        bool retired = false;
    };
    struct Device {
        std::string id;
        std::int64_t userID;
        std::string name;
        std::string publicKey;
        std::optional<std::string> appVersion;
        bool revoked = false;
        std::int64_t createdAt = 0;
        // Unix seconds, since clients read it. When it is reached the connection plan ends, but
        // the registration stays and can be renewed.
        std::int64_t leaseExpiresAt = 0;
        // Counts the connection requests that passed the access and lease checks. planReady
        // compares it with the pendingCount switch.
        std::int64_t asks = 0;
        // The number of devices stored before this one. Devices are revoked but not erased, so it
        // stays unique, and profileJson derives the tunnel addresses from it.
        std::size_t serial = 0;
        std::string vlessUUID;
    };
    // What a handler gives back for handle to send. Without a body, neither content nor a content
    // type is set.
    struct Answer {
        int status = 200;
        std::optional<json> body;
        std::vector<std::pair<std::string, std::string>> headers;
    };

    // Set before start and left alone afterwards, so handlers read it without the lock. The
    // switches are copied out of it because they do change.
    Settings settings;
    std::string caPem;
    api::testing::IssuedCertificates certificates;
    std::string controlToken;
    std::string serverKey;
    std::string vlessKey;
    std::unique_ptr<httplib::SSLServer> account, service, update, control;
    std::vector<std::thread> threads;
    int accountPort = 0, servicePort = 0, updatePort = 0, controlPort = 0;
    std::unique_ptr<FeedKey> feedKey;
    std::unique_ptr<ReleaseShelf> releases;
    // The releases' folder when the caller named none; removed at the end.
    std::filesystem::path ownReleases;

    // Guards the members from here to grantExpiresAt once the servers run. It is not recursive:
    // code that holds it must not call addDate or takeFault, which lock it themselves.
    mutable std::mutex mutex;
    std::condition_variable stopSignal;
    bool stopping = false;
    Switches switches;
    std::vector<Fault> faults;
    std::vector<RecordedRequest> requests;
    std::ofstream log;

    // Used codes and dead tokens stay in these maps while the process runs. Their flags and times
    // refuse them, not their absence.
    std::map<std::string, Code> codes;
    std::map<std::int64_t, Grant> grants;
    std::int64_t nextGrant = 1;
    std::map<std::string, AccessToken> accessTokens;
    std::map<std::string, RefreshToken> refreshTokens;
    std::map<std::string, Device> devices;
    std::vector<std::string> redeemedPromos;
    // Set by a redeemed promo code. While it is empty, accountJson leaves the grant's members out.
    std::optional<std::int64_t> grantExpiresAt;

    // ---- set-up ----

    std::unique_ptr<httplib::SSLServer> makeServer(const char* origin) {
        // The certificates must have been issued by now; start does that before it makes the first
        // server.
        auto server =
            std::make_unique<httplib::SSLServer>(certificates.serverCertificate.get(), certificates.serverKey.get());
        if (!server->is_valid()) throw StartError("velko-services: TLS set-up failed");
        // The handler keeps its own copy of the name, because it runs on worker threads long after
        // this call has returned.
        std::string name = origin;
        auto handler = [this, name](const httplib::Request& request, httplib::Response& response) {
            handle(name, request, response);
        };
        // One pattern takes all paths, so routing and the 404 answers lie with handle and a
        // request to an unknown path is recorded as well.
        server->Get(".*", handler);
        server->Post(".*", handler);
        server->Put(".*", handler);
        server->Patch(".*", handler);
        server->Delete(".*", handler);
        server->Options(".*", handler);
        server->set_payload_max_length(maximumBody);
        server->set_tcp_nodelay(true);
        // An idle kept-alive connection holds a worker until this passes, and
        // stop() waits for the workers.
        server->set_keep_alive_timeout(1);
        // The library's default adds SO_REUSEPORT, with which a second process
        // of the same user could bind the same port and take a share of the
        // connections; a port in use must fail the start instead.
        server->set_socket_options([](socket_t sock) {
            int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        // The stand-in's own failure (a release that cannot be built, say)
        // is said in the answer and on standard error, for whoever runs it.
        server->set_exception_handler(
            [](const httplib::Request&, httplib::Response& response, std::exception_ptr error) {
                // Stays the answer when what was thrown is no std::exception and so has no text.
                std::string text = "internal error";
                try {
                    if (error) std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    text = e.what();
                } catch (...) {}
                std::fprintf(stderr, "velko-services: %s\n", text.c_str());
                response.status = 500;
                // An error text can hold a file name in arbitrary bytes. Replacing invalid UTF-8
                // keeps dump from throwing inside the exception handler.
                response.set_content(json{{"message", text}}.dump(-1, ' ', false, json::error_handler_t::replace),
                                     "application/json");
            });
        return server;
    }

    int bind(httplib::SSLServer& server, std::uint16_t port, const char* what) {
        int bound = 0;
        // Port 0 lets the system choose, and the chosen port is returned for use in the origins. A
        // fixed port comes back unchanged. Both branches give a value below 1 on failure, so one
        // test covers them.
        if (port == 0) {
            bound = server.bind_to_any_port(settings.host);
        } else {
            bound = server.bind_to_port(settings.host, port) ? port : -1;
        }
        if (bound <= 0)
            throw StartError("velko-services: cannot listen for the " + std::string(what) + " on " + settings.host +
                             ":" + std::to_string(port) + " (the port is in use or not permitted)");
        return bound;
    }

    // Goes in the order the parts need each other: certificates before servers, the feed key and
    // the release shelf before the update server can answer, and all four ports bound before the
    // first server listens. A port in use therefore fails the start before a request is served. It
    // throws on failure and leaves the clean-up to stop.
    void start() {
        std::vector<std::string> names = {"localhost"};
        // The certificate has to name the host that the origins carry, or a TLS client refuses it.
        // "localhost" is in the list already and is not added twice.
        if (settings.host != "localhost") names.push_back(settings.host);
        certificates = api::testing::issueTestCertificates(names);
        caPem = certificates.caCertificatePem;
        controlToken = randomToken();
        serverKey = x25519PublicKey();
        vlessKey = x25519PublicKey();
        feedKey =
            settings.feedKeyPem.empty() ? std::make_unique<FeedKey>() : std::make_unique<FeedKey>(settings.feedKeyPem);
        std::filesystem::path releasesFolder = settings.releasesFolder;
        if (releasesFolder.empty()) {
            // mkdtemp writes over the six X in place, so pattern holds the real path afterwards.
            // The path is kept in ownReleases for stop to delete; a folder named by the caller is
            // left alone.
            std::string pattern = (std::filesystem::temp_directory_path() / "velko-services-XXXXXX").string();
            if (::mkdtemp(pattern.data()) == nullptr) throw StartError("velko-services: cannot make a releases folder");
            ownReleases = releasesFolder = pattern;
        }
        releases = std::make_unique<ReleaseShelf>(releasesFolder, settings.release);
        switches = settings.switches;
        if (!settings.requestLog.empty()) {
            // Empties the log and gives it mode 0600 before the stream opens it. A file first
            // created by the stream would get its mode from the umask instead.
            platform::writeFileAtomically(settings.requestLog, "", 0600);
            log.open(settings.requestLog, std::ios::app | std::ios::binary);
            if (!log) throw StartError("velko-services: cannot open " + settings.requestLog.string());
        }
        account = makeServer("account");
        service = makeServer("service");
        update = makeServer("update");
        control = makeServer("control");
        accountPort = bind(*account, settings.accountPort, "account service");
        servicePort = bind(*service, settings.servicePort, "VPN service");
        updatePort = bind(*update, settings.updatePort, "update origin");
        controlPort = bind(*control, settings.controlPort, "control interface");
        for (auto* server : {account.get(), service.get(), update.get(), control.get()}) {
            // listen_after_bind blocks until the server is stopped, so each server needs a thread
            // of its own. The socket is bound already, which is why a port in use cannot show up
            // here.
            threads.emplace_back([server] { server->listen_after_bind(); });
            // stop() only ends a loop that runs.
            while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Can be called more than once: a later call finds stopping set and returns. It also cleans up
    // after a start that failed halfway, when some servers are still null and fewer threads exist.
    void stop() {
        {
            std::lock_guard lock(mutex);
            if (stopping) return;
            // Set under the mutex so that a stalled request sees it before it waits or is woken by
            // the notify. Without the lock the wake-up could fall between its check and its wait
            // and be lost.
            stopping = true;
        }
        stopSignal.notify_all();
        for (auto* server : {account.get(), service.get(), update.get(), control.get()})
            if (server) server->stop();
        for (auto& thread : threads)
            if (thread.joinable()) thread.join();
        // Comes after the join, so no worker is still reading an archive from the folder. An error
        // is dropped because the destructor runs this too and must not throw.
        if (!ownReleases.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(ownReleases, ignored);
        }
    }

    // ---- one request ----

    void handle(const std::string& origin, const httplib::Request& request, httplib::Response& response) {
        RecordedRequest record;
        record.origin = origin;
        record.method = request.method;
        // Split from the raw target, so the record keeps path and query with their escapes as
        // sent. "/a?b?c" gives the path "/a" and the query "b?c".
        auto question = request.target.find('?');
        record.path = request.target.substr(0, question);
        if (question != std::string::npos) record.query = request.target.substr(question + 1);
        for (const auto& [name, value] : request.headers) {
            // The library adds the peer's and its own address as header fields.
            if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT")
                continue;
            record.headers.emplace_back(name, value);
        }
        record.body = request.body;

        Answer answer;
        if (origin == "control") {
            answer = controlRequest(record);
        } else {
            // Empty for an unknown route. takeFault then finds nothing and the origin's own
            // handler gives the refusal.
            std::string operation = operationOf(origin, record);
            {
                std::lock_guard lock(mutex);
                // Recorded ahead of faults and checks, so a request that is then stalled, cut off
                // or refused still shows in the record.
                requests.push_back(record);
                if (log) {
                    log << record.toJson().dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
                    log.flush();
                }
            }
            std::optional<Fault> fault = takeFault(operation, record);
            if (fault && fault->kind == Fault::Kind::stall) {
                std::unique_lock lock(mutex);
                auto until = [this] { return stopping; };
                // Waiting releases the mutex, so other requests go on meanwhile. 0 milliseconds
                // means until stop; otherwise the wait ends at the time given or at stop,
                // whichever comes first.
                if (fault->stallMilliseconds == 0)
                    stopSignal.wait(lock, until);
                else
                    stopSignal.wait_for(lock, std::chrono::milliseconds(fault->stallMilliseconds), until);
                // During a stop no handler runs for the request. After an ordinary stall the fault
                // is cleared below, and the request gets the answer it would have had without one.
                if (stopping) return;
                fault.reset();
            }
            if (fault && fault->kind == Fault::Kind::close) {
                // One byte is promised and none is sent, so the client gets a status and headers
                // and then a body that breaks off.
                response.status = fault->status;
                // The provider refuses to write, so the library closes the
                // connection right after the head.
                response.set_content_provider(1, "application/json",
                                              [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
                return;
            }
            if (fault) {
                answer.status = fault->status;
                // The fault's body goes out as plain text without being parsed, so it may be
                // broken JSON on purpose. A fault without a body falls through to the common end
                // and sends the bare status.
                if (!fault->body.empty()) {
                    response.status = fault->status;
                    if (origin == "service" && fault->status == 200) addDate(response);
                    response.set_content(fault->body, "application/json");
                    return;
                }
            } else if (origin == "update") {
                // Fills the response itself, since an archive is streamed and does not fit the
                // JSON body of an Answer.
                updateRequest(operation, record, response);
                return;
            } else {
                answer = origin == "account" ? accountRequest(record) : serviceRequest(record);
            }
        }
        response.status = answer.status;
        for (const auto& [name, value] : answer.headers) response.set_header(name, value);
        if (origin == "service" && answer.status == 200) addDate(response);
        if (answer.body) response.set_content(answer.body->dump(), "application/json");
    }

    // Locks the mutex itself, so handle calls it after the handlers have let go. The offset moves
    // this header alone: with 3600 it runs an hour ahead, while leases and tokens keep to the real
    // clock.
    void addDate(httplib::Response& response) {
        std::int64_t offset;
        {
            std::lock_guard lock(mutex);
            offset = switches.clockOffset;
        }
        response.set_header("Date", httpDate(unixNow() + offset));
    }

    // Turns method and path into the name that faults and handlers go by, or into empty text. The
    // match is exact: "/user/me/" and a POST to "/user/me" are both unknown. A new route needs an
    // entry here and a branch in its handler.
    static std::string operationOf(const std::string& origin, const RecordedRequest& request) {
        static const std::map<std::pair<std::string, std::string>, std::string> account = {
            {{"GET", "/oidc/authorize"}, "getOidcAuthorize"},
            {{"POST", "/oidc/token"}, "postOidcToken"},
            {{"POST", "/oidc/revoke"}, "postOidcRevoke"},
            {{"GET", "/user/me"}, "getUserMe"},
        };
        static const std::map<std::pair<std::string, std::string>, std::string> service = {
            {{"GET", "/client/account"}, "getClientAccount"},
            {{"POST", "/client/promo/redeem"}, "postClientPromoRedeem"},
            {{"POST", "/client/device"}, "postClientDevice"},
            {{"POST", "/client/renew"}, "postClientRenew"},
            {{"POST", "/client/connection"}, "postClientConnection"},
            {{"GET", "/client/devices"}, "getClientDevices"},
            {{"POST", "/client/revoke"}, "postClientRevoke"},
            {{"GET", "/client/sites"}, "getClientSites"},
            {{"POST", "/client/diagnostics"}, "postClientDiagnostics"},
        };
        if (origin == "update") {
            if (request.method != "GET") return {};
            if (request.path == feedPath) return "getUpdateFeed";
            if (request.path.starts_with(releasesPath) && request.path.ends_with("/VelkoVPN.zip"))
                return "getUpdateArchive";
            return {};
        }
        const auto& table = origin == "account" ? account : service;
        auto found = table.find({request.method, request.path});
        return found == table.end() ? std::string() : found->second;
    }

    std::optional<Fault> takeFault(const std::string& operation, const RecordedRequest& request) {
        if (operation.empty()) return std::nullopt;
        // Read before the lock, since parsing needs no shared state. It stays empty when the form
        // does not read or grant_type is missing or repeated; a fault that asks for a grant type
        // then does not match.
        std::optional<std::string> grantType;
        if (operation == "postOidcToken")
            if (auto fields = parseFormFields(request.body)) grantType = singleField(*fields, "grant_type");
        std::lock_guard lock(mutex);
        // The first match in the order of injection wins, so two counted faults for one operation
        // are used up one after the other. A fault without times stays and keeps later ones for
        // the same requests waiting.
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            if (it->operation != operation) continue;
            if (it->grantType && it->grantType != grantType) continue;
            // Copied first, because erase destroys the entry. With times at 2 the first request
            // leaves 1, and the second brings it to 0 and removes the fault.
            Fault fault = *it;
            if (it->times && --*it->times == 0) faults.erase(it);
            return fault;
        }
        return std::nullopt;
    }

    // ---- the account service ----

    static Answer oidcError(std::string error, std::string description) {
        // The text goes out twice: as error_description, the OAuth member, and as message, the
        // member that the other errors here use.
        return {400, json{{"error", error}, {"error_description", description}, {"message", description}}};
    }
    static Answer message(int status, std::string text) { return {status, json{{"message", std::move(text)}}}; }

    Answer accountRequest(const RecordedRequest& request) {
        std::string operation = operationOf("account", request);
        if (operation == "getOidcAuthorize") return authorize(request);
        if (operation == "postOidcToken") return token(request);
        if (operation == "postOidcRevoke") return revoke(request);
        if (operation == "getUserMe") return currentUser(request);
        return message(404, "not found");
    }

    Answer authorize(const RecordedRequest& request) {
        // The request is checked in full before the lock is taken and a code is made. A failed
        // check answers 400 here and does not redirect, so the client's callback is not opened for
        // it.
        auto fields = parseFormFields(request.query);
        if (!fields) return oidcError("invalid_request", "the query does not read");
        // singleField gives nothing for a missing and for a repeated field, so both fail here as a
        // wrong value does.
        auto exactly = [&](std::string_view name, std::string_view expected) {
            auto value = singleField(*fields, name);
            return value && *value == expected;
        };
        if (!exactly("response_type", "code")) return oidcError("unsupported_response_type", "response_type");
        if (!exactly("client_id", clientID)) return oidcError("invalid_request", "client_id");
        if (!exactly("redirect_uri", redirectURI)) return oidcError("invalid_request", "redirect_uri");
        if (!exactly("scope", scopes)) return oidcError("invalid_scope", "scope");
        auto state = singleField(*fields, "state");
        if (!state || state->empty() || state->size() > 512) return oidcError("invalid_request", "state");
        auto nonce = singleField(*fields, "nonce");
        if (!nonce || nonce->empty() || nonce->size() > 512) return oidcError("invalid_request", "nonce");
        // A SHA-256 digest is 32 bytes, which is 43 characters of base64url without padding. A
        // challenge of another length could not match any verifier later.
        auto challenge = singleField(*fields, "code_challenge");
        if (!challenge || challenge->size() != 43 || !isBase64urlText(*challenge))
            return oidcError("invalid_request", "code_challenge");
        if (!exactly("code_challenge_method", "S256")) return oidcError("invalid_request", "code_challenge_method");
        // prompt may be absent. The count tells absent, which is accepted, from repeated, which is
        // refused; singleField alone gives nothing for both.
        int prompts = fieldCount(*fields, "prompt");
        if (prompts > 1 || (prompts == 1 && !exactly("prompt", "select_account")))
            return oidcError("invalid_request", "prompt");

        std::lock_guard lock(mutex);
        std::string location = std::string(redirectURI) + "?";
        // A denied sign-in is a redirect as well, with an error in place of the code. state goes
        // back in both cases, so the client can match the answer to its own request.
        if (switches.denySignIn) {
            location += "error=access_denied&state=" + percentEncode(*state);
        } else {
            std::string code = randomToken();
            // No sign-in page is shown: each code stands for settings.user. The challenge is kept
            // so that the code is of use only together with its verifier.
            codes[code] = {settings.user.id, *challenge, std::chrono::steady_clock::now()};
            location += "code=" + percentEncode(code) + "&state=" + percentEncode(*state);
        }
        return {302, std::nullopt, {{"Location", location}}};
    }

    // Issues an access and a refresh token of the grant; under the lock.
    json issueTokens(std::int64_t grant) {
        std::string access = randomToken();
        std::string refresh = randomToken();
        // tokenLifetime is read now, so a later change of the switch leaves issued tokens as they
        // are. codeLifetime works the other way: token() reads it at the exchange, so a change
        // reaches codes already given out.
        accessTokens[access] = {grant, std::chrono::steady_clock::now() + std::chrono::seconds(switches.tokenLifetime)};
        refreshTokens[refresh] = {grant};
        return {{"access_token", access},
                {"token_type", "Bearer"},
                {"expires_in", switches.tokenLifetime},
                {"scope", scopes},
                {"refresh_token", refresh}};
    }

    // Needs the mutex held and a grant that exists, since operator[] would add a missing one. The
    // tokens are flagged one by one as well as the grant, so each map tells the truth by itself.
    void revokeGrant(std::int64_t grant) {
        grants[grant].revoked = true;
        for (auto& [_, token] : accessTokens)
            if (token.grant == grant) token.revoked = true;
        for (auto& [_, token] : refreshTokens)
            if (token.grant == grant) token.retired = true;
    }

    Answer token(const RecordedRequest& request) {
        auto contentType = request.header("Content-Type").value_or("");
        // Only the start is compared, so a parameter such as "; charset=utf-8" may follow.
        if (!contentType.starts_with("application/x-www-form-urlencoded"))
            return oidcError("invalid_request", "the body must be a form");
        auto fields = parseFormFields(request.body);
        if (!fields) return oidcError("invalid_request", "the form does not read");
        // Refuses a repeated field even under an unknown name. After this, an empty result from
        // singleField can only mean that the field is missing.
        for (const auto& field : *fields)
            if (fieldCount(*fields, field.first) > 1) return oidcError("invalid_request", "a field is repeated");
        // A public client holds no secret; one that sends a secret is not this app.
        if (fieldCount(*fields, "client_secret") > 0) return oidcError("invalid_client", "client_secret is refused");
        auto grantType = singleField(*fields, "grant_type");
        if (!grantType) return oidcError("invalid_request", "grant_type is missing");
        auto client = singleField(*fields, "client_id");
        // An absent client_id is an empty optional, which compares unequal, so it is refused as a
        // wrong one is.
        if (client != clientID) return oidcError("invalid_client", "client_id");

        std::lock_guard lock(mutex);
        if (*grantType == "authorization_code") {
            auto code = singleField(*fields, "code");
            auto redirect = singleField(*fields, "redirect_uri");
            auto verifier = singleField(*fields, "code_verifier");
            if (!code || !redirect || !verifier)
                return oidcError("invalid_request", "code, redirect_uri, code_verifier");
            auto found = codes.find(*code);
            if (found == codes.end()) return oidcError("invalid_grant", "unknown code");
            Code& entry = found->second;
            // A used code without a grant failed at its first presentation, so there are no tokens
            // to withdraw.
            if (entry.used) {
                // A code seen twice may have leaked: what it gave is withdrawn.
                if (entry.grant) revokeGrant(*entry.grant);
                return oidcError("invalid_grant", "the code was used");
            }
            // Every presentation uses the code up, so a verifier cannot be guessed.
            entry.used = true;
            // Measured from the redirect in authorize. With codeLifetime at 60, a code exactly 60
            // seconds old still passes and an older one does not.
            if (std::chrono::steady_clock::now() - entry.issued > std::chrono::seconds(switches.codeLifetime))
                return oidcError("invalid_grant", "the code expired");
            if (*redirect != redirectURI) return oidcError("invalid_grant", "redirect_uri differs");
            bool verifierForm =
                verifier->size() >= 43 && verifier->size() <= 128 &&
                std::all_of(verifier->begin(), verifier->end(), [](char c) {
                    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
                });
            // The verifier is hashed as text, not decoded first. The digest's 32 bytes become 43
            // characters, the same form as the stored challenge, so the texts can be compared
            // directly.
            auto digest = platform::sha256(*verifier);
            if (!verifierForm || !equalSecrets(base64url(digest), entry.challenge))
                return oidcError("invalid_grant", "code_verifier does not match");
            std::int64_t grant = nextGrant++;
            grants[grant] = {entry.userID};
            // Ties the code to its grant before the tokens go out, so that a second presentation
            // finds what to revoke.
            entry.grant = grant;
            return {200, issueTokens(grant)};
        }
        if (*grantType == "refresh_token") {
            auto refresh = singleField(*fields, "refresh_token");
            if (!refresh) return oidcError("invalid_request", "refresh_token is missing");
            auto found = refreshTokens.find(*refresh);
            if (found == refreshTokens.end() || found->second.retired || grants[found->second.grant].revoked)
                return oidcError("invalid_grant", "the refresh token is not valid");
            // The presented token is spent and a new pair is issued in the same grant. The access
            // token from before stays live until its own expiry. The lock is held from the lookup
            // to here, so two requests cannot spend one token.
            found->second.retired = true;
            return {200, issueTokens(found->second.grant)};
        }
        return oidcError("unsupported_grant_type", "grant_type");
    }

    Answer revoke(const RecordedRequest& request) {
        auto fields = parseFormFields(request.body);
        if (!fields) return message(400, "the form does not read");
        if (fieldCount(*fields, "client_secret") > 0) return message(400, "client_secret is refused");
        auto client = singleField(*fields, "client_id");
        auto token = singleField(*fields, "token");
        if (client != clientID) return message(400, "client_id");
        if (!token) return message(400, "token is missing");
        std::lock_guard lock(mutex);
        // A refresh token takes its whole grant with it. An access token ends alone, and its grant
        // can still be refreshed. Both maps are searched because the request is not asked which
        // kind of token it carries.
        if (auto found = refreshTokens.find(*token); found != refreshTokens.end()) revokeGrant(found->second.grant);
        if (auto found = accessTokens.find(*token); found != accessTokens.end()) found->second.revoked = true;
        // An unknown token is no error: the client's aim, no live token, holds.
        return {200, json::object()};
    }

    // The user whose live access token the request carries; under the lock.
    std::optional<std::int64_t> bearerUser(const RecordedRequest& request) {
        auto value = request.header("Authorization");
        // "Bearer " is 7 characters with its space, so a value no longer than that holds no token.
        if (!value || value->size() <= 7) return std::nullopt;
        std::string scheme = value->substr(0, 7);
        // Only the scheme is lowered, so "bearer" and "Bearer" both work. The token after it must
        // match to the letter.
        std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
        if (scheme != "bearer ") return std::nullopt;
        auto found = accessTokens.find(value->substr(7));
        if (found == accessTokens.end() || found->second.revoked) return std::nullopt;
        // A token is dead from the very moment of its expiry, not just after it.
        if (std::chrono::steady_clock::now() >= found->second.expires) return std::nullopt;
        if (grants[found->second.grant].revoked) return std::nullopt;
        return grants[found->second.grant].userID;
    }

    Answer currentUser(const RecordedRequest& request) {
        std::lock_guard lock(mutex);
        auto user = bearerUser(request);
        if (!user) return message(401, "a valid bearer token is required");
        return {200, json{{"id", *user},
                          {"username", settings.user.username},
                          {"image", ""},
                          {"telegram", ""},
                          {"email_login_available", false},
                          {"google_email_verified", false},
                          {"has_apple", false},
                          {"role", "user"},
                          {"is_admin", false},
                          {"created_at", 1700000000.0},
                          {"updated_at", 1700000000.0}}};
    }

    // ---- the update origin ----

    std::string updateOriginText() const {
        // Port 443 is the default for https and is left out. updatePort is set before the servers
        // listen, so it can be read without the lock.
        return updatePort == 443 ? "https://" + settings.host
                                 : "https://" + settings.host + ":" + std::to_string(updatePort);
    }

    void updateRequest(const std::string& operation, const RecordedRequest& request, httplib::Response& response) {
        auto refuse = [&](int status, const char* text) {
            response.status = status;
            response.set_content(json{{"message", text}}.dump(), "application/json");
        };
        if (operation == "getUpdateFeed") {
            std::string version;
            {
                std::lock_guard lock(mutex);
                version = switches.updateVersion;
            }
            // Without an updateVersion the feed offers the version that Brisko::UpdateTrust names.
            if (version.empty()) version = std::string(Brisko::UpdateTrust::version);
            // Built outside the state's lock: copying a bundle takes a while.
            const ReleaseArchive archive = releases->archive(version);
            response.status = 200;
            // The feed is signed anew for each request, so an archive built long ago is still
            // offered with a current publishedAt and expiresAt.
            response.set_content(
                signedFeed(*feedKey, updateOriginText(), archive, settings.minimumVersion, unixNow()).dump(),
                "application/json");
            return;
        }
        if (operation != "getUpdateArchive") return refuse(404, "not found");
        // Only a release the feed has offered; the version names no file.
        const std::string_view rest = std::string_view(request.path).substr(releasesPath.size());
        // "/releases/velkovpn/updates/1.2.3/VelkoVPN.zip" leaves "1.2.3/VelkoVPN.zip" and so the
        // version "1.2.3". The text is only looked up in the map; the path that is opened comes
        // from the entry found.
        const auto archive = releases->built(std::string(rest.substr(0, rest.find('/'))));
        if (!archive) return refuse(404, "no such release");
        // The provider runs after this handler has returned, so it has to share the stream. The
        // file closes when the library drops the provider.
        auto file = std::make_shared<std::ifstream>(archive->file, std::ios::binary);
        if (!*file) return refuse(404, "no such release");
        response.status = 200;
        response.set_content_provider(std::size_t(archive->size), "application/zip",
                                      [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                          // At most 64 KiB go out in one call, and the library
                                          // calls again with a later offset until the size is
                                          // reached. A large archive is therefore not held in
                                          // memory.
                                          std::vector<char> chunk(std::min<std::size_t>(length, 64 * 1024));
                                          // The library decides the offset, so the position is set
                                          // for each call rather than assumed to follow the last
                                          // one. If the file has become shorter, nothing is read
                                          // and false ends the transfer.
                                          file->seekg(std::streamoff(offset));
                                          file->read(chunk.data(), std::streamsize(chunk.size()));
                                          const auto got = file->gcount();
                                          if (got <= 0) return false;
                                          return sink.write(chunk.data(), std::size_t(got));
                                      });
    }

    // ---- the VPN service ----

    static Answer failure(int status, std::string code, std::string text, std::optional<std::string> reason = {}) {
        json body = {{"code", std::move(code)}, {"message", std::move(text)}};
        // Left out when there is none, rather than sent as null.
        if (reason) body["reason"] = *reason;
        return {status, body};
    }

    json accountJson(std::int64_t user) const {
        std::int64_t count = 0;
        // The same count that registerDevice holds against the limit: a revoked device frees its
        // slot.
        for (const auto& [_, device] : devices)
            if (device.userID == user && !device.revoked) ++count;
        json account = {{"subject", std::to_string(user)},
                        {"access", switches.accountAccess},
                        {"role", "user"},
                        {"deviceLimit", switches.deviceLimit},
                        {"deviceCount", count}};
        if (grantExpiresAt) {
            account["grantExpiresAt"] = *grantExpiresAt;
            account["grantSource"] = "promo";
            account["accessSource"] = "promo";
        }
        return account;
    }

    static json deviceJson(const Device& device) {
        json out = {{"id", device.id},
                    {"subject", std::to_string(device.userID)},
                    {"name", device.name},
                    {"status", device.revoked ? "revoked" : "active"},
                    {"enforcement", "applied"},
                    {"createdAt", device.createdAt},
                    {"leaseExpiresAt", device.leaseExpiresAt},
                    {"receivedBytes", 0},
                    {"sentBytes", 0},
                    {"platform", "macos"}};
        if (device.appVersion) out["appVersion"] = *device.appVersion;
        return out;
    }

    json profileJson(const Device& device) const {
        std::size_t n = device.serial + 1;
        std::string ipv4 = "10.66." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 2);
        char ipv6[32];
        // Written in hexadecimal without splitting: serial 0 gives fd00:66::2 and serial 249 gives
        // fd00:66::fb.
        std::snprintf(ipv6, sizeof ipv6, "fd00:66::%zx", n + 1);
        return {{"deviceID", device.id},
                {"revision", 1},
                {"serverPublicKey", serverKey},
                {"endpointAddress", settings.endpointAddress},
                {"endpointPort", settings.endpointPort},
                {"ipv4Address", ipv4},
                {"ipv6Address", ipv6},
                {"dnsServers", json::array({"10.66.0.1"})},
                {"mtu", 1420},
                {"leaseExpiresAt", device.leaseExpiresAt}};
    }

    json vlessJson(const Device& device) const {
        return {{"serverAddress", settings.endpointAddress},
                {"serverPort", 443},
                {"serverName", settings.vlessServerName},
                {"publicKey", vlessKey},
                {"shortId", "0123abcd"},
                {"uuid", device.vlessUUID},
                {"flow", "xtls-rprx-vision"},
                {"fingerprint", "chrome"},
                {"leaseExpiresAt", device.leaseExpiresAt}};
    }

    // With pendingCount at 2, the first two connection requests stay pending and the third is
    // ready. With 0 the first one is ready, but a device that has just registered, with asks at 0,
    // is still pending.
    bool planReady(const Device& device) const { return device.asks > switches.pendingCount; }

    json registrationJson(const Device& device) const {
        json out = {{"state", planReady(device) ? "ready" : "pending"}, {"device", deviceJson(device)}};
        // The profile is present exactly when the state is "ready", so a client can rely on
        // finding both together.
        if (planReady(device)) out["profile"] = profileJson(device);
        return out;
    }

    Answer serviceRequest(const RecordedRequest& request) {
        // Held for the whole request: the references into devices and the switches read on the way
        // stay valid and agree until the JSON is built.
        std::lock_guard lock(mutex);
        auto user = bearerUser(request);
        // Identity comes before routing: an unknown path gets 401 without a live token and 404
        // with one.
        if (!user) return {401, std::nullopt};
        std::string operation = operationOf("service", request);
        if (operation.empty()) return failure(404, "not_found", "no such operation");
        if (operation == "getClientAccount") return {200, accountJson(*user)};
        if (operation == "getClientDevices") {
            json list = json::array();
            std::vector<const Device*> mine;
            for (const auto& [_, device] : devices)
                if (device.userID == *user) mine.push_back(&device);
            // The map is ordered by id, and the serial restores the order of registration. Revoked
            // devices are listed too, with that status.
            std::sort(mine.begin(), mine.end(), [](auto* a, auto* b) { return a->serial < b->serial; });
            for (const auto* device : mine) list.push_back(deviceJson(*device));
            return {200, list};
        }
        if (operation == "getClientSites")
            return {200, json{{"revision", settings.sitesRevision},
                              {"domains", settings.managedDomains},
                              {"hosts", settings.managedHosts}}};

        // The operations answered above take no body and must return before this, since empty text
        // is no JSON. The last argument makes a syntax error a discarded value instead of an
        // exception.
        json body = json::parse(request.body, nullptr, false);
        if (body.is_discarded()) return failure(400, "invalid_request", "the body is no JSON");
        if (operation == "postClientDevice") return registerDevice(*user, body);
        if (operation == "postClientPromoRedeem") return redeem(*user, body);
        if (operation == "postClientDiagnostics") return diagnostics(body);

        // What is left is renew, connection and revoke, which share one body: a deviceID and
        // nothing else.
        auto members = stringMembers(body, {"deviceID"});
        if (auto* error = std::get_if<InputError>(&members)) return failure(400, "invalid_request", error->message);
        const std::string id = std::get<0>(members).at("deviceID");
        auto found = devices.find(id);
        // A device of another user gets the same 404 as an unknown one, so the answer does not
        // tell that it exists.
        if (!isLowerUUID(id) || found == devices.end() || found->second.userID != *user)
            return failure(404, "not_found", "no such device");
        Device& device = found->second;
        // Stands ahead of the check for a revoked device, so revoking a second time succeeds
        // again.
        if (operation == "postClientRevoke") {
            device.revoked = true;
            return {200, deviceJson(device)};
        }
        if (device.revoked) return failure(403, "device_revoked", "the device was removed from the account");
        if (operation == "postClientRenew") {
            // Counts from now and not from the old end: a renewal at 1000 with leaseSeconds at
            // 3600 gives 4600, whatever was left. A lease that has already ended can be renewed
            // too, which is how a client gets back to a plan.
            device.leaseExpiresAt = unixNow() + settings.leaseSeconds;
            return {200, registrationJson(device)};
        }
        // postClientConnection
        if (switches.accountAccess != "active")
            return failure(403, switches.accountAccess, "the account has no access to connect");
        // A plan whose lease ended is gone; the client renews the registration.
        if (unixNow() >= device.leaseExpiresAt) return failure(404, "not_found", "no current connection plan");
        // Requests refused above are not counted. Renewing or registering again does not reset the
        // count, so a device that became ready stays so unless pendingCount is raised.
        ++device.asks;
        if (!planReady(device)) return {200, json{{"state", "pending"}, {"device", deviceJson(device)}}};
        json plan = {{"state", "ready"}, {"device", deviceJson(device)}, {"profile", profileJson(device)}};
        if (switches.vless) plan["vless"] = vlessJson(device);
        return {200, plan};
    }

    Answer registerDevice(std::int64_t user, const json& body) {
        auto read = stringMembers(body, {"deviceID", "publicKey", "name"}, {"platform", "appVersion"});
        if (auto* error = std::get_if<InputError>(&read)) return failure(400, "invalid_request", error->message);
        auto& members = std::get<0>(read);
        const std::string& id = members["deviceID"];
        if (!isLowerUUID(id)) return failure(400, "invalid_request", "deviceID must be a lower-case UUID");
        auto key = decodeBase64(members["publicKey"]);
        // 32 bytes is the size of an X25519 public key, which is 44 characters in this form.
        if (!key || key->size() != 32) return failure(400, "invalid_request", "publicKey must be 32 bytes of base64");
        // Counted in code points, not bytes: 80 Cyrillic letters are accepted although they take
        // 160 bytes.
        auto length = utf8Length(members["name"]);
        if (!length || *length == 0 || *length > 80)
            return failure(400, "invalid_request", "name must be 1 to 80 characters");
        if (members.contains("platform") && members["platform"] != "macos")
            return failure(400, "invalid_request", "platform must be macos");
        std::optional<std::string> appVersion;
        if (members.contains("appVersion")) {
            if (members["appVersion"].size() > 64) return failure(400, "invalid_request", "appVersion is too long");
            appVersion = members["appVersion"];
        }

        // An id stays with the user who registered it first. Once revoked it cannot be registered
        // again, since revoked is not cleared; the client needs a new id for that.
        auto found = devices.find(id);
        if (found != devices.end() && found->second.userID != user)
            return failure(409, "conflict", "the device belongs to another account");
        if (found != devices.end() && found->second.revoked)
            return failure(403, "device_revoked", "the device was removed from the account");
        if (found == devices.end()) {
            std::int64_t active = 0;
            for (const auto& [_, device] : devices)
                if (device.userID == user && !device.revoked) ++active;
            // Met by new ids only, so a known device can register again while all slots are in
            // use. With a limit of 3, two active devices let a third in and three do not.
            if (active >= switches.deviceLimit) return failure(409, "device_limit", "all device slots are in use");
            Device device;
            device.id = id;
            device.userID = user;
            device.createdAt = unixNow();
            device.leaseExpiresAt = device.createdAt + settings.leaseSeconds;
            // Taken before the device is stored, so the first one gets 0.
            device.serial = devices.size();
            std::string uuid = platform::UUID::random().toString();
            // Lowered here so that the client gets one spelling, whatever case toString uses.
            std::transform(uuid.begin(), uuid.end(), uuid.begin(), [](unsigned char c) { return std::tolower(c); });
            device.vlessUUID = uuid;
            found = devices.emplace(id, std::move(device)).first;
        }
        Device& device = found->second;
        // Runs for new and known devices alike. A known device keeps its lease, serial and count
        // of asks; a request without appVersion clears the stored one.
        device.name = members["name"];
        device.publicKey = members["publicKey"];
        device.appVersion = appVersion;
        return {200, registrationJson(device)};
    }

    Answer redeem(std::int64_t user, const json& body) {
        auto read = stringMembers(body, {"code"});
        if (auto* error = std::get_if<InputError>(&read)) return failure(400, "invalid_request", error->message);
        const std::string code = std::get<0>(read).at("code");
        // Form, existence and earlier use are checked in that order, with 400, 403 and 409 as
        // their answers. Nothing changes until all three have passed.
        bool wellFormed = !code.empty() && code.size() <= 64 && std::all_of(code.begin(), code.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
        });
        if (!wellFormed) return failure(400, "invalid_request", "the promo code is not well formed", "promo_format");
        if (std::find(settings.promoCodes.begin(), settings.promoCodes.end(), code) == settings.promoCodes.end())
            return failure(403, "promo_invalid", "no such promo code");
        if (std::find(redeemedPromos.begin(), redeemedPromos.end(), code) != redeemedPromos.end())
            return failure(409, "promo_already_redeemed", "the promo code was already redeemed");
        redeemedPromos.push_back(code);
        switches.accountAccess = "active";
        grantExpiresAt = unixNow() + 30 * 86400;
        return {200, accountJson(user)};
    }

    Answer diagnostics(const json& body) {
        // The report is checked and then dropped; what remains of it is the recorded request.
        auto read = stringMembers(body, {"reportID", "installationID", "reason", "payload"});
        if (auto* error = std::get_if<InputError>(&read)) return failure(400, "invalid_request", error->message);
        const std::string reason = std::get<0>(read).at("reason");
        if (reason != "manual" && reason != "daily" && reason != "failure" && reason != "recovery")
            return failure(400, "invalid_request", "reason names no reason");
        return {200, json{{"accepted", true}}};
    }

    // ---- the control interface ----

    Answer controlRequest(const RecordedRequest& request) {
        // The whole header is compared, so "bearer" in lower case is refused here, unlike in
        // bearerUser. A missing header becomes empty text and fails on its length.
        auto authorization = request.header("Authorization").value_or("");
        if (!equalSecrets(authorization, "Bearer " + controlToken)) return {401, std::nullopt};
        std::lock_guard lock(mutex);
        if (request.path == "/requests" && request.method == "GET") {
            json list = json::array();
            for (const auto& record : requests) list.push_back(record.toJson());
            // handle sends the answer with a plain dump, which throws on invalid UTF-8. Recorded
            // bodies and headers may hold such bytes, so they are replaced here and the clean text
            // is parsed back.
            return {200, json::parse(list.dump(-1, ' ', false, json::error_handler_t::replace))};
        }
        if (request.path == "/requests" && request.method == "DELETE") {
            requests.clear();
            return {200, json::object()};
        }
        if (request.path == "/switches" && request.method == "GET") return {200, switches.toJson()};
        if (request.path == "/devices/revoke" && request.method == "POST") {
            // A device removed elsewhere, as from another of the user's
            // devices or the account's web page.
            json body = json::parse(request.body, nullptr, false);
            // A body with a syntax error is discarded and is no object, so it ends here too. The
            // object check comes first because the member lookups after it need one.
            if (!body.is_object() || !body.contains("id") || !body["id"].is_string())
                return message(400, "the body names no device id");
            auto found = devices.find(body["id"].get<std::string>());
            if (found == devices.end()) return message(404, "no such device");
            found->second.revoked = true;
            return {200, deviceJson(found->second)};
        }
        if (request.path == "/faults" && request.method == "DELETE") {
            faults.clear();
            return {200, json::object()};
        }
        if (request.method == "POST" && (request.path == "/switches" || request.path == "/faults")) {
            json body = json::parse(request.body, nullptr, false);
            try {
                // Thrown rather than answered, so that a syntax error and the
                // std::invalid_argument of a refused value share one catch and one form of answer.
                if (body.is_discarded()) throw std::invalid_argument("the body is no JSON");
                if (request.path == "/switches") {
                    switches.apply(body);
                    return {200, switches.toJson()};
                }
                // fromJson runs before the list is touched, so a refused fault changes nothing.
                faults.push_back(Fault::fromJson(body));
                return {200, json::object()};
            } catch (const std::invalid_argument& e) {
                return message(400, e.what());
            }
        }
        return message(404, "not found");
    }
};

Services::Services(Settings settings) : state_(std::make_unique<State>()) {
    state_->settings = std::move(settings);
    // When a constructor throws, its destructor does not run. stop must therefore join the threads
    // already started, since destroying a joinable thread ends the process.
    try {
        state_->start();
    } catch (...) {
        state_->stop();
        throw;
    }
}

Services::~Services() { stop(); }

void Services::stop() { state_->stop(); }

// Uses the port that was bound, since the one in the settings may be 0.
std::string Services::accountOrigin() const {
    return "https://" + state_->settings.host + ":" + std::to_string(state_->accountPort);
}
std::string Services::serviceOrigin() const {
    return "https://" + state_->settings.host + ":" + std::to_string(state_->servicePort);
}
std::string Services::updateOrigin() const { return state_->updateOriginText(); }
const std::string& Services::feedPublicKey() const { return state_->feedKey->publicKey(); }
std::string Services::controlURL() const {
    return "https://" + state_->settings.host + ":" + std::to_string(state_->controlPort);
}
const std::string& Services::controlToken() const { return state_->controlToken; }
const std::string& Services::caCertificatePem() const { return state_->caPem; }
const std::string& Services::serverPublicKey() const { return state_->serverKey; }

Switches Services::switches() const {
    // The caller gets a copy taken under the lock; later changes do not show in it.
    std::lock_guard lock(state_->mutex);
    return state_->switches;
}

void Services::change(const std::function<void(Switches&)>& edit) {
    std::lock_guard lock(state_->mutex);
    Switches next = state_->switches;
    // edit works on a copy, so a throw from it or from the check below leaves the live switches as
    // they were. It runs with the mutex held and must not call a Services method that locks, such
    // as switches() or inject(), or it waits forever.
    edit(next);
    // The same range checks as the control interface.
    Switches checked = state_->switches;
    checked.apply(next.toJson());
    state_->switches = checked;
}

// A fault that does not pass the check throws before the lock is taken, and the list stays
// unchanged.
void Services::inject(Fault fault) {
    // Checked as a fault from the control interface would be.
    Fault checked = Fault::fromJson(fault.toJson());
    std::lock_guard lock(state_->mutex);
    state_->faults.push_back(std::move(checked));
}

void Services::clearFaults() {
    std::lock_guard lock(state_->mutex);
    state_->faults.clear();
}

std::vector<RecordedRequest> Services::requests() const {
    // The records are copied under the lock, so the caller can go through them while new requests
    // arrive.
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

void Services::clearRequests() {
    std::lock_guard lock(state_->mutex);
    state_->requests.clear();
}

// caFile is only named in the document; nothing is written to it here. The ports and keys are
// those of the running servers. The control token is included, so whoever can read the document
// can set switches and faults.
nlohmann::json Services::readyDocument(const std::filesystem::path& caFile) const {
    return {{"accountOrigin", accountOrigin()}, {"serviceOrigin", serviceOrigin()},
            {"updateOrigin", updateOrigin()},   {"updatePublicKey", feedPublicKey()},
            {"caFile", caFile.string()},        {"controlURL", controlURL()},
            {"controlToken", controlToken()},   {"pid", ::getpid()}};
}

}  // namespace velko_services
