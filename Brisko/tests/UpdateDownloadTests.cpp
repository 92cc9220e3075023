/*
 * Runs UpdateDownload against a local HTTPS server whose routes misbehave in chosen ways, then
 * drives ArchiveStreamDelegate by hand. An archive download takes the size and digest from a
 * manifest, streams into a file that must already exist, and reports 100 percent once the checks
 * have passed. The error type tells the cause: UpdateError for a refused answer,
 * UpdateTransportError for a failed connection, UpdateCancelled for a stop request. The feed tests
 * cover the same transport plus signature, expiry and size limit.
 */
#include "Brisko/UpdateDownload.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "Brisko/tests/DiagnosticTestSupport.h"
#include "Brisko/tests/HttpsTestServer.h"
#include "Brisko/tests/UpdateTestSupport.h"
#include "platform/Sha256.h"

namespace Brisko {
namespace {

namespace fs = std::filesystem;
using testing::FeedSigner;

// Makes repeatable bytes whose pattern repeats only after 251 positions, starting 7, 138, 18. The
// 700-byte server chunks are no multiple of 251, so a lost, repeated or swapped chunk changes the
// content.
std::string archiveBytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 251);
    return bytes;
}

// Returns the failure carried by an UpdateError. Other exception types pass through and fail the
// test; if nothing is thrown, the failure is recorded here and the returned updateFailed is a
// value that no test in this file expects.
template <typename Call>
UpdateFailure failureOf(Call&& call) {
    try {
        call();
    } catch (const UpdateError& error) {
        return error.failure();
    }
    ADD_FAILURE() << "no update error";
    return UpdateFailure::updateFailed;
}

class UpdateDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The file has to exist before a download, since archive refuses a missing destination
        // instead of creating it.
        testing::writeText(destination, "");
        auto& routes = server.routes();
        routes.Get("/sized.zip", [this](const httplib::Request&, httplib::Response& response) {
            ++requests;
            response.set_content(body, "application/zip");
        });
        routes.Get("/chunked.zip", [this](const httplib::Request&, httplib::Response& response) {
            ++requests;
            sendChunked(response, body);
        });
        // Sends one byte more than the manifest allows without announcing a length, so the excess
        // shows only once it arrives.
        routes.Get("/overflow.zip",
                   [this](const httplib::Request&, httplib::Response& response) { sendChunked(response, body + "x"); });
        // Ends as a well-formed HTTP answer 10 bytes early; the transport sees no error, so the
        // size check must catch it.
        routes.Get("/short-chunked.zip", [this](const httplib::Request&, httplib::Response& response) {
            sendChunked(response, body.substr(0, body.size() - 10));
        });
        routes.Get("/short-sized.zip", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content_provider(body.size(), "application/zip",
                                          [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                              // The first call delivers 49'990 of the 50'000
                                              // announced bytes; the next has a nonzero offset and
                                              // returns false, which drops the connection and
                                              // gives the client a transport error.
                                              if (offset == 0) sink.write(body.data(), body.size() - 10);
                                              return offset == 0;
                                          });
        });
        routes.Get("/off-by-one.zip", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content(body + "x", "application/zip");
        });
        routes.Get("/stall.zip", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content_provider(body.size(), "application/zip",
                                          [this](std::size_t, std::size_t, httplib::DataSink&) {
                                              // Sends no body at all, but watches for server
                                              // shutdown so that the handler can end during
                                              // teardown.
                                              while (!server.stopping())
                                                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                              return false;
                                          });
        });
        routes.Get("/missing.zip", [](const httplib::Request&, httplib::Response& response) { response.status = 404; });
        // The target is a working archive, so a client that followed the redirect would succeed
        // and expose itself.
        routes.Get("/moved.zip",
                   [](const httplib::Request&, httplib::Response& response) { response.set_redirect("/sized.zip"); });
    }

    // Sends content without a Content-Length. The provider runs after the route handler has
    // returned, so the lambda must own the bytes. For 50'000 bytes it writes 71 chunks of 700 and
    // one of 300, and the call after that ends the stream through sink.done.
    static void sendChunked(httplib::Response& response, std::string content) {
        response.set_chunked_content_provider(
            "application/zip", [content = std::move(content)](std::size_t offset, httplib::DataSink& sink) {
                if (offset >= content.size()) {
                    sink.done();
                    return true;
                }
                return sink.write(content.data() + offset, std::min<std::size_t>(700, content.size() - offset));
            });
    }

    // Describes the intact body whatever the path serves, so a mismatch comes from the route and
    // not from the manifest.
    UpdateManifest manifestFor(const std::string& path) const {
        auto manifest = testing::goodManifest();
        manifest.url = server.origin() + path;
        manifest.size = static_cast<std::int64_t>(body.size());
        manifest.sha256 = platform::sha256Hex(body);
        return manifest;
    }

    UpdateDownloadSettings settings() const {
        auto settings = UpdateDownloadSettings::defaults();
        settings.feedURL = server.origin() + "/feed.json";
        settings.publicKey = signer.publicKey();
        settings.caFile = certificates.caFile.string();
        // Keeps the stalled transfer test short: without any data the client gives up after about
        // a second.
        settings.archiveIdle = std::chrono::milliseconds(1000);
        return settings;
    }

    // An empty url in the manifest means that one is built for path; otherwise path is ignored.
    // The collected percentages are lost when archive throws.
    std::vector<int> download(const std::string& path, UpdateManifest manifest = {}) {
        if (manifest.url.empty()) manifest = manifestFor(path);
        std::vector<int> seen;
        UpdateDownload(settings()).archive(manifest, destination, [&](int percent) { seen.push_back(percent); });
        return seen;
    }

    // Declared first because the destination and certificates are built from its path; members are
    // destroyed in reverse, so the folder outlives the server.
    testing::TempFolder folder;
    fs::path destination = folder.path() / "stage.zip";
    testing::TestCertificates certificates{folder.path()};
    testing::HttpsTestServer server{certificates};
    FeedSigner signer;
    std::string body = archiveBytes(50'000);
    // Atomic because the handlers increment it on server threads while the test reads it.
    std::atomic<int> requests{0};
};

TEST_F(UpdateDownloadTest, StreamsTheArchiveWithOrWithoutALength) {
    for (const char* path : {"/sized.zip", "/chunked.zip"}) {
        testing::writeText(destination, "");
        auto seen = download(path);
        EXPECT_EQ(testing::readText(destination), body) << path;
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), 100);
        for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]) << path;
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 100), 1);
    }
}

TEST_F(UpdateDownloadTest, RefusesAnswersThatAreNotTheArchive) {
    struct Case {
        const char* path;
        UpdateFailure failure;
        bool nothingWritten;
    };
    for (const Case& c : {Case{"/missing.zip", UpdateFailure::updateUnavailable, true},
                          Case{"/moved.zip", UpdateFailure::updateUnavailable, true},
                          Case{"/off-by-one.zip", UpdateFailure::updateUnavailable, true},
                          Case{"/overflow.zip", UpdateFailure::updateInvalid, false},
                          Case{"/short-chunked.zip", UpdateFailure::updateInvalid, false}}) {
        testing::writeText(destination, "");
        EXPECT_EQ(failureOf([&] { download(c.path); }), c.failure) << c.path;
        auto written = testing::readText(destination);
        // These answers can be refused from status or length alone, before any body byte reaches
        // the file; the others may leave a correct prefix.
        if (c.nothingWritten) {
            EXPECT_TRUE(written.empty()) << c.path;
        }
        EXPECT_LE(written.size(), body.size()) << c.path;  // the chunk that overflowed is not written
        EXPECT_EQ(written, body.substr(0, written.size())) << c.path;
    }
}

TEST_F(UpdateDownloadTest, WrongDigestFailsAfterEveryByteWasWritten) {
    auto manifest = manifestFor("/sized.zip");
    // Size and content are right, leaving the digest as the only fault. It is known after the last
    // byte, so a failed download can leave a full-length file that callers must not use.
    manifest.sha256 = platform::sha256Hex("something else");
    EXPECT_EQ(failureOf([&] { download("", manifest); }), UpdateFailure::updateInvalid);
    EXPECT_EQ(testing::readText(destination), body);
}

TEST_F(UpdateDownloadTest, ALongerFileAtTheDestinationKeepsNoTail) {
    testing::writeText(destination, std::string(body.size() * 3, 'T'));
    ::chmod(destination.c_str(), 0640);
    download("/sized.zip");
    EXPECT_EQ(testing::readText(destination), body);
    struct stat info {};
    ASSERT_EQ(::stat(destination.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    // A failed transfer leaves only what it received, and no file of its own.
    testing::writeText(destination, std::string(body.size() * 3, 'T'));
    EXPECT_EQ(failureOf([&] { download("/short-chunked.zip"); }), UpdateFailure::updateInvalid);
    // What remains is 49'990 new bytes, with none of the 150'000 old ones behind them.
    EXPECT_EQ(testing::readText(destination), body.substr(0, body.size() - 10));
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder.path()))
        if (entry.path().filename().string().find(".download") != std::string::npos) ++files;
    EXPECT_EQ(files, 0u);
}

TEST_F(UpdateDownloadTest, PlainHttpFeedOnlyFromLoopback) {
    auto plain = settings();
    // The .invalid domain never resolves, so a client that tried to connect would report a name
    // lookup error; the protocol code shows that the scheme was refused first.
    plain.feedURL = "http://velko-update-feed.invalid/feed.json";
    try {
        UpdateDownload(plain).latest();
        FAIL() << "a plain http feed from another host was fetched";
    } catch (const UpdateTransportError& error) {
        EXPECT_EQ(error.code(), CURLE_UNSUPPORTED_PROTOCOL) << error.what();
    }
}

TEST_F(UpdateDownloadTest, TransportFailuresPassOn) {
    // Closed early with a length announced, and stalled past the idle limit.
    for (const char* path : {"/short-sized.zip", "/stall.zip"}) {
        testing::writeText(destination, "");
        EXPECT_THROW(download(path), UpdateTransportError) << path;
    }
}

TEST_F(UpdateDownloadTest, UntrustedServerIsRefused) {
    auto untrusted = settings();
    untrusted.caFile.clear();  // the system's trust store does not know the test CA
    EXPECT_THROW(UpdateDownload(untrusted).archive(manifestFor("/sized.zip"), destination, nullptr),
                 UpdateTransportError);
    // The handshake fails before a request is sent, so the route handler never ran.
    EXPECT_EQ(requests.load(), 0);
}

TEST_F(UpdateDownloadTest, MissingDestinationFailsBeforeAnyRequest) {
    EXPECT_THROW(UpdateDownload(settings()).archive(manifestFor("/sized.zip"), folder.path() / "absent.zip", nullptr),
                 std::system_error);
    EXPECT_FALSE(fs::exists(folder.path() / "absent.zip"));
    EXPECT_EQ(requests.load(), 0);
}

TEST_F(UpdateDownloadTest, StoppingEndsTheTransfer) {
    std::stop_source stop;
    std::vector<int> seen;
    EXPECT_THROW(UpdateDownload(settings())
                     .archive(
                         manifestFor("/chunked.zip"), destination,
                         [&](int percent) {
                             seen.push_back(percent);
                             stop.request_stop();
                         },
                         stop.get_token()),
                 UpdateCancelled);
    // The stop is requested inside the first progress call, and no further percentage may follow
    // it.
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(UpdateDownloadTest, FetchesAndVerifiesTheFeed) {
    // Guards the answer, which the test thread changes between fetches while a server thread reads
    // it.
    std::mutex lock;
    std::string feed = nlohmann::json(signer.signedManifest(testing::goodManifest())).dump();
    int status = 200;
    std::string cacheControl;
    server.routes().Get("/feed.json", [&](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard guard(lock);
        cacheControl = request.get_header_value("Cache-Control");
        response.status = status;
        response.set_content(feed, "application/json");
    });
    server.routes().Get("/elsewhere.json", [&](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("/feed.json", status);
    });
    UpdateDownload download(settings());
    auto update = download.latest();
    EXPECT_EQ(nlohmann::json(update).dump(), feed);
    EXPECT_EQ(cacheControl, "no-cache");

    auto withStatus = [&](int value, std::string text) {
        std::lock_guard guard(lock);
        status = value;
        feed = std::move(text);
    };
    std::string good = feed;
    // Trailing spaces are valid JSON, so padding alters only the length. A feed of 32'767 bytes
    // passes and one of 32'768 fails, which makes the limit exclusive. The subtraction is unsigned
    // and needs the signed feed to be shorter than that.
    withStatus(200, good + std::string(32'767 - good.size(), ' '));
    EXPECT_NO_THROW(download.latest());
    withStatus(200, good + std::string(32'768 - good.size(), ' '));
    EXPECT_EQ(failureOf([&] { download.latest(); }), UpdateFailure::updateInvalid);
    for (int refused : {304, 404, 500}) {
        withStatus(refused, good);
        EXPECT_EQ(failureOf([&] { download.latest(); }), UpdateFailure::updateUnavailable) << refused;
    }
    for (int redirect : {301, 302}) {
        withStatus(redirect, good);
        auto redirected = settings();
        redirected.feedURL = server.origin() + "/elsewhere.json";
        EXPECT_EQ(failureOf([&] { UpdateDownload(redirected).latest(); }), UpdateFailure::updateUnavailable);
    }
    // The signature is valid and the expiry lies one second back, so the time check alone must
    // refuse it.
    auto expired = testing::goodManifest();
    expired.expiresAt = testing::unixNow() - 1;
    withStatus(200, nlohmann::json(signer.signedManifest(expired)).dump());
    EXPECT_EQ(failureOf([&] { download.latest(); }), UpdateFailure::updateInvalid);
    withStatus(200, "<html>");
    EXPECT_THROW(download.latest(), nlohmann::json::exception);

    auto untrusted = settings();
    untrusted.caFile.clear();
    EXPECT_THROW(UpdateDownload(untrusted).latest(), UpdateTransportError);
}

// The delegate on its own, fed as the HTTP client would feed it.
class ArchiveStreamDelegateTest : public ::testing::Test {
protected:
    // Empties the file and opens it without O_CREAT, so writeText must run first. The descriptor
    // goes to the delegate, and the tests never close it themselves.
    int openDestination() {
        testing::writeText(destination, "");
        return ::open(destination.c_str(), O_WRONLY | O_CLOEXEC);
    }
    UpdateManifest manifestOf(const std::string& content) {
        auto manifest = testing::goodManifest();
        manifest.size = static_cast<std::int64_t>(content.size());
        manifest.sha256 = platform::sha256Hex(content);
        return manifest;
    }

    testing::TempFolder folder;
    fs::path destination = folder.path() / "stage.zip";
    std::string content = archiveBytes(1000);
};

TEST_F(ArchiveStreamDelegateTest, ReportsEachWholePercentOnce) {
    std::vector<int> seen;
    ArchiveStreamDelegate delegate(manifestOf(content), openDestination(), [&](int p) { seen.push_back(p); });
    ASSERT_TRUE(delegate.response(200, std::nullopt));
    // With 1000 bytes, ten make one percent: byte 1 reports 0, byte 10 reports 1 and byte 990
    // reports 99. Byte 1000 reaches 100, which the delegate withholds, leaving 100 calls from 0 to
    // 99.
    for (char byte : content) ASSERT_TRUE(delegate.data(std::string_view(&byte, 1)));
    EXPECT_FALSE(delegate.complete(nullptr));
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);

    seen.clear();
    ArchiveStreamDelegate whole(manifestOf(content), openDestination(), [&](int p) { seen.push_back(p); });
    ASSERT_TRUE(whole.data(content));
    EXPECT_FALSE(whole.complete(nullptr));
    EXPECT_TRUE(seen.empty());  // 100 comes only from the caller, after the checks
}

TEST_F(ArchiveStreamDelegateTest, FailureOutranksTheTransportErrorAndEndsOnce) {
    ArchiveStreamDelegate delegate(manifestOf(content), openDestination(), nullptr);
    // The announced 999 bytes differ from the manifest's 1000, so the delegate gives up before any
    // data.
    EXPECT_FALSE(delegate.response(200, 999));
    EXPECT_FALSE(delegate.data(content));  // ignored once abandoned
    auto transport = std::make_exception_ptr(UpdateTransportError(42, "aborted"));
    auto result = delegate.complete(transport);
    EXPECT_EQ(failureOf([&] { std::rethrow_exception(result); }), UpdateFailure::updateUnavailable);
    // The first outcome is kept: a later call without an error returns the same exception pointer,
    // not success.
    EXPECT_EQ(delegate.complete(nullptr), result);
    EXPECT_TRUE(testing::readText(destination).empty());

    ArchiveStreamDelegate plain(manifestOf(content), openDestination(), nullptr);
    // Only 10 of 1000 bytes arrived, but the delegate had recorded no failure of its own, so the
    // transport error comes out instead of a size mismatch.
    ASSERT_TRUE(plain.data(content.substr(0, 10)));
    EXPECT_THROW(std::rethrow_exception(plain.complete(transport)), UpdateTransportError);
}

}  // namespace
}  // namespace Brisko
