/*
 * Fetches the signed update feed and the update archive through libcurl. latest() gathers the feed
 * in memory, parses it and verifies it before returning it. archive() streams into a new file: the
 * curl callbacks pass the answer and its chunks through ArchiveContext to ArchiveStreamDelegate,
 * which counts, hashes and writes them, and complete() then settles the outcome. Errors met while
 * streaming are stored as exception pointers and rethrown after curl_easy_perform has returned,
 * because a C++ exception must not unwind through the C library.
 */
#include "Brisko/UpdateDownload.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <utility>

#include "Brisko/Brand.h"
#include "Brisko/VPNIPAddress.h"
#include "platform/DevelopmentSettings.h"
#include "platform/UUID.h"

namespace Brisko {
namespace {

namespace fs = std::filesystem;

// The limit is inclusive: a feed of exactly 32,767 bytes is still accepted.
constexpr std::size_t maximumFeedBytes = 32'767;

std::exception_ptr updateError(UpdateFailure failure, const std::string& detail) {
    return std::make_exception_ptr(UpdateError(failure, detail));
}

// Reads errno, so it has to be called straight after the failing system call, before another call
// can change it.
std::exception_ptr fileError(const char* what) {
    return std::make_exception_ptr(std::system_error(errno, std::generic_category(), what));
}

void initialiseCurl() {
    // The static runs the global initialisation once, even with several threads. A failure is
    // remembered too, so later calls throw again without a new attempt.
    static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (initialised != CURLE_OK) throw UpdateTransportError(initialised, "the HTTPS client could not start");
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// One isolated transfer: direct connection, no redirects, nothing stored,
// the peer verified against the system's or the configured certificates.
struct Transfer {
    Easy easy{nullptr, curl_easy_cleanup};
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers{nullptr, curl_slist_free_all};
    // libcurl keeps the address of this buffer, so a Transfer must stay where it was built for as
    // long as its handle is in use. It starts zeroed, which transportError() reads as "no detail".
    char error[CURL_ERROR_SIZE] = {};

    Transfer(const std::string& url, bool allowPlainHttp, const std::string& caFile, std::chrono::milliseconds idle,
             std::chrono::milliseconds total) {
        initialiseCurl();
        easy.reset(curl_easy_init());
        if (!easy) throw UpdateTransportError(CURLE_FAILED_INIT, "the HTTPS client could not start");
        CURL* handle = easy.get();
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
        // Keeps libcurl from using signals for its timeouts, which would be unsuitable in a
        // process with several threads.
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle, CURLOPT_PROXY, "");
        // A redirect comes back as its own 3xx status, which the checks for 200 in latest() and
        // response() then turn down.
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, allowPlainHttp ? "https,http" : "https");
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        if (!caFile.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, caFile.c_str());
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
        // Connecting gets the shorter of the two limits, since the low-speed rule below is about
        // transfer rate and has a resolution of whole seconds.
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(idle, total).count()));
        // Idle limit: less than one byte a second for that long ends it.
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
        // Milliseconds round up to whole seconds: 1500 gives (1500 + 999) / 1000 = 2. The minimum
        // of 1 matters because libcurl takes 0 as no limit at all.
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>((idle.count() + 999) / 1000)));
    }

    // Stays 0 until a status has been received, so callers can test for 200 and above to know that
    // a final answer exists.
    long status() const {
        long code = 0;
        curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &code);
        return code;
    }

    UpdateTransportError transportError(CURLcode code) const {
        std::string message = curl_easy_strerror(code);
        if (error[0] != '\0') message += std::string(": ") + error;
        return UpdateTransportError(code, "update transfer failed: " + message);
    }
};

bool plainHttpAllowed(const std::string& url) {
    if constexpr (platform::releaseBuild) return false;
    // Plain http only to this machine's loopback stand-ins: a feed from
    // anywhere else goes over https, also in a development build.
    if (!url.starts_with("http://")) return false;
    // The host is taken from libcurl's URL parser and not from the raw text, so a user name before
    // an "@" is not mistaken for it.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
    char* host = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return false;
    std::string name(host);
    curl_free(host);
    // libcurl returns an IPv6 host with its brackets, hence the form compared here. Below, an IPv4
    // host counts as loopback when its first byte is 127.
    if (name == "localhost" || name == "[::1]") return true;
    const auto address = VPNIPAddress::parse(name);
    return address && address->isV4() && address->bytes()[0] == 127;
}

// tooLarge lets latest() tell the stop requested by collectFeed from a genuine write error.
struct FeedBody {
    std::string bytes;
    bool tooLarge = false;
};

size_t collectFeed(char* data, size_t size, size_t count, void* context) {
    auto* body = static_cast<FeedBody*>(context);
    size_t length = size * count;
    // The check comes before the append, so the buffer never grows past the limit. Returning 0 for
    // a non-empty block makes libcurl end the transfer with CURLE_WRITE_ERROR.
    if (body->bytes.size() + length > maximumFeedBytes) {
        body->tooLarge = true;
        return 0;
    }
    body->bytes.append(data, length);
    return length;
}

// State shared by the header and data callbacks of one transfer. Both pointers refer to objects
// owned by archive() and must outlive curl_easy_perform.
struct ArchiveContext {
    Transfer* transfer;
    ArchiveStreamDelegate* delegate;
    bool responded = false;
    bool cancelled = false;

    // Passes the final status to the delegate once and remembers the verdict, so the header
    // callback, the data callback and archive() can each call it in any order. False means the
    // transfer has to stop.
    bool respond() {
        if (responded) return !cancelled;
        long status = transfer->status();
        if (status >= 100 && status < 200) return true;  // interim answer; wait for the final one
        responded = true;
        // libcurl reports -1 for an unknown length. That becomes an empty optional, which
        // response() accepts with a 200; the size is then enforced while the data arrives.
        curl_off_t length = -1;
        curl_easy_getinfo(transfer->easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        std::optional<std::int64_t> announced;
        if (length >= 0) announced = static_cast<std::int64_t>(length);
        cancelled = !delegate->response(status, announced);
        return !cancelled;
    }
};

size_t archiveHeader(char* data, size_t size, size_t count, void* context) {
    auto* archive = static_cast<ArchiveContext*>(context);
    size_t length = size * count;
    std::string_view line(data, length);
    // A blank line ends a header block. Interim 1xx answers have such a block as well, so the
    // verdict waits for a status of at least 200. Deciding here turns down a bad answer before its
    // body is read.
    if (line == "\r\n" || line == "\n") {
        if (archive->transfer->status() >= 200) return archive->respond() ? length : 0;
    }
    return length;
}

size_t archiveData(char* data, size_t size, size_t count, void* context) {
    auto* archive = static_cast<ArchiveContext*>(context);
    size_t length = size * count;
    if (!archive->respond()) return 0;
    return archive->delegate->data(std::string_view(data, length)) ? length : 0;
}

}  // namespace

UpdateDownloadSettings UpdateDownloadSettings::defaults() {
    UpdateDownloadSettings settings;
    settings.feedURL = UpdateTrust::feedURL();
    settings.publicKey = UpdateTrust::publicKey();
    settings.downloadPrefix = UpdateTrust::downloadPrefix();
    // Without this setting caFile keeps its default. When that is empty, Transfer leaves libcurl's
    // own certificate source in place.
    if (auto ca = platform::developmentSetting(platform::DevelopmentSetting::updateCaFile)) settings.caFile = *ca;
    return settings;
}

ArchiveStreamDelegate::ArchiveStreamDelegate(UpdateManifest manifest, int fd, Sink sink)
    : manifest_(std::move(manifest)), output_(fd), sink_(std::move(sink)) {}

// The delegate owns the descriptor from construction on. This close covers the paths that never
// reach complete(), such as a Transfer constructor that throws.
ArchiveStreamDelegate::~ArchiveStreamDelegate() {
    if (output_ >= 0) ::close(output_);
}

void ArchiveStreamDelegate::fail(std::exception_ptr reason, bool replace) {
    // The first failure is kept, since later ones tend to follow from it; only response() asks to
    // replace it.
    if (!failure_ || replace) failure_ = std::move(reason);
}

bool ArchiveStreamDelegate::response(long status, std::optional<std::int64_t> announcedLength) {
    if (status == 200 && (!announcedLength || *announcedLength == manifest_.size)) return true;
    std::string detail = status == 200 ? "the archive's announced length is not its size"
                                       : "the archive server answered " + std::to_string(status);
    fail(updateError(UpdateFailure::updateUnavailable, detail), true);
    return false;
}

bool ArchiveStreamDelegate::data(std::string_view chunk) {
    if (failure_ || finished_ || output_ < 0) return false;
    count_ += static_cast<std::int64_t>(chunk.size());
    // Tested before hashing and writing, so no byte of the excess chunk reaches the file: with a
    // size of 1000 and 990 already counted, a chunk of 20 makes 1010 and is refused whole.
    if (count_ > manifest_.size) {
        fail(updateError(UpdateFailure::updateInvalid, "the archive is longer than its size"));
        return false;
    }
    hasher_.update(chunk);
    // write() may take only part of the chunk, so the loop goes on with the remainder. An
    // interrupted call is repeated; a result of 0 counts as failure, or the loop might not end.
    while (!chunk.empty()) {
        ssize_t written = ::write(output_, chunk.data(), chunk.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            fail(fileError("writing the update archive"));
            return false;
        }
        chunk.remove_prefix(static_cast<std::size_t>(written));
    }
    // Integer division rounds down: 199 of 200 bytes give 99. The value 100 is held back here,
    // because archive() reports it once the file has been checked and moved.
    int percent = static_cast<int>(count_ * 100 / manifest_.size);
    if (percent != percent_ && percent < 100) {
        percent_ = percent;
        // The sink may throw, for instance on cancellation. The exception is stored here and false
        // stops the transfer, so nothing is thrown through libcurl.
        try {
            if (sink_) sink_(percent);
        } catch (...) {
            fail(std::current_exception());
            return false;
        }
    }
    return true;
}

// Settles the download once; a repeated call returns the same result, and null means success. A
// failure stored by the delegate comes before the transport error, because refusing data makes
// libcurl report a mere write error that would hide the cause.
std::exception_ptr ArchiveStreamDelegate::complete(std::exception_ptr transportError) {
    if (finished_) return result_;
    finished_ = true;
    // Taking the descriptor out of the member leaves this function to close it and keeps the
    // destructor from closing it again.
    int output = std::exchange(output_, -1);
    if (failure_) {
        result_ = failure_;
    } else if (transportError) {
        result_ = transportError;
    } else if (output < 0 || ::fsync(output) != 0) {
        result_ = fileError("flushing the update archive");
    } else {
        // Length is compared before the digest, so a truncated archive is reported as too short
        // and not as a hash mismatch.
        std::string digest = platform::toHex(hasher_.finish());
        if (count_ != manifest_.size)
            result_ = updateError(UpdateFailure::updateInvalid, "the archive is shorter than its size");
        else if (digest != manifest_.sha256)
            result_ = updateError(UpdateFailure::updateInvalid, "the archive's SHA-256 does not match");
    }
    if (output >= 0) ::close(output);
    return result_;
}

UpdateDownload::UpdateDownload() : UpdateDownload(UpdateDownloadSettings::defaults()) {}

UpdateDownload::UpdateDownload(UpdateDownloadSettings settings) : settings_(std::move(settings)) {}

SignedUpdate UpdateDownload::latest() const {
    Transfer transfer(settings_.feedURL, plainHttpAllowed(settings_.feedURL), settings_.caFile, settings_.feedIdle,
                      settings_.feedTotal);
    FeedBody body;
    CURL* handle = transfer.easy.get();
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    transfer.headers.reset(curl_slist_append(nullptr, "Cache-Control: no-cache"));
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, transfer.headers.get());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collectFeed);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);

    CURLcode result = curl_easy_perform(handle);
    // A write error with tooLarge set goes on to the status check. An oversized 404 page is thus
    // reported as unavailable, and an oversized 200 answer as invalid.
    if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && body.tooLarge)) throw transfer.transportError(result);
    long status = transfer.status();
    if (status != 200)
        throw UpdateError(UpdateFailure::updateUnavailable, "the update feed answered " + std::to_string(status));
    if (body.tooLarge) throw UpdateError(UpdateFailure::updateInvalid, "the update feed is longer than 32,767 bytes");

    SignedUpdate update = nlohmann::json::parse(body.bytes).get<SignedUpdate>();
    // Parsing alone proves nothing about the feed, so verify() runs with the configured key and
    // prefix before the value leaves this method.
    update.verify(settings_.publicKey, UpdateClock::now(), settings_.downloadPrefix);
    return update;
}

void UpdateDownload::archive(const UpdateManifest& manifest, const std::filesystem::path& destination,
                             const std::function<void(int)>& progress, std::stop_token stop) const {
    // The destination must already exist, be writable and not be a symbolic link. It is opened to
    // check this and to read its mode; nothing is written through this descriptor.
    int existing = ::open(destination.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (existing < 0)
        throw std::system_error(errno, std::generic_category(), "opening the update archive's destination");
    struct stat info {};
    // The error is saved at once because close() may change errno.
    int statError = ::fstat(existing, &info) == 0 ? 0 : errno;
    ::close(existing);
    if (statError != 0)
        throw std::system_error(statError, std::generic_category(), "opening the update archive's destination");

    // The bytes go to a new file beside the destination, which then takes the
    // destination's place: a longer file left there keeps no tail after them.
    fs::path received = destination.parent_path() / ("." + destination.filename().string() + "." +
                                                     platform::UUID::random().toString() + ".download");
    // O_EXCL insists on a new file, and mode 0600 keeps it private until the destination's
    // permissions are copied.
    int fd = ::open(received.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "creating the update archive");
    // Removes the temporary file on every exit where the rename did not happen. It is declared
    // before the delegate and so destroyed after it, when the descriptor has been closed.
    struct RemoveUnlessMoved {
        const fs::path& path;
        bool moved = false;
        ~RemoveUnlessMoved() {
            if (!moved) ::unlink(path.c_str());
        }
    } cleanup{received};
    // fchmod is not subject to the umask, so a destination with mode 0640 gets exactly 0640 again.
    // The mask drops the set-user-ID, set-group-ID and sticky bits.
    if (::fchmod(fd, info.st_mode & 0777) != 0) {
        int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "creating the update archive");
    }

    auto sink = [&](int percent) {
        // The throw is caught in data() and comes back out of complete(), so a stop seen here
        // reaches the caller as UpdateCancelled.
        if (stop.stop_requested()) throw UpdateCancelled();
        if (progress) progress(percent);
    };
    ArchiveStreamDelegate delegate(manifest, fd, sink);
    // The archive is fetched over https even where plainHttpAllowed() would permit http for the
    // feed.
    Transfer transfer(manifest.url, false, settings_.caFile, settings_.archiveIdle, settings_.archiveTotal);
    ArchiveContext context{&transfer, &delegate};
    CURL* handle = transfer.easy.get();
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, archiveHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &context);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, archiveData);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &context);

    CURLcode result = curl_easy_perform(handle);
    std::exception_ptr transportError;
    if (result != CURLE_OK) transportError = std::make_exception_ptr(transfer.transportError(result));
    // An answer without a body never reached the data callback.
    if (!context.responded && transfer.status() >= 200) context.respond();
    // This comes before the rename so that the data is flushed and the descriptor closed before
    // the file takes its final name.
    std::exception_ptr failure = delegate.complete(transportError);
    // What arrived takes the destination's place in any case, so the file
    // holds exactly the bytes received; after a failure the caller discards it.
    if (::rename(received.c_str(), destination.c_str()) == 0) {
        cleanup.moved = true;
    } else if (!failure) {
        // A failed rename is reported only if the download itself succeeded, so it never hides an
        // earlier cause.
        failure = std::make_exception_ptr(
            std::system_error(errno, std::generic_category(), "moving the update archive into place"));
    }
    if (failure) std::rethrow_exception(failure);
    // Reached only when the checks and the move have succeeded, so 100 means the archive is
    // complete and in place.
    if (progress) progress(100);
}

}  // namespace Brisko
