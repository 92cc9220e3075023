#pragma once
// The two transfers of the update road: fetching the signed feed, and
// streaming an update archive to a file with its length and SHA-256 checked.
// Both use a direct HTTPS connection (no proxy, cache or cookies), follow no
// redirect and keep to explicit time limits. Both block the calling thread;
// callers run them on a worker.
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

#include "Brisko/SignedUpdate.h"
#include "Brisko/UpdateManifest.h"
#include "platform/Sha256.h"

namespace Brisko {

// The transfer itself failed: no connection, a time limit, a TLS failure or
// a connection closed early. code is libcurl's result code.
class UpdateTransportError : public std::runtime_error {
public:
    UpdateTransportError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

// The caller stopped an archive transfer between two progress values.
class UpdateCancelled : public std::runtime_error {
public:
    UpdateCancelled() : std::runtime_error("the update download was cancelled") {}
};

struct UpdateDownloadSettings {
    std::string feedURL;
    std::string publicKey;       // verifies the feed
    std::string downloadPrefix;  // where archives must lie
    // Certificates that server chains must lead to; empty: the system's
    // trust store. Verification is never switched off.
    std::string caFile;
    std::chrono::milliseconds feedIdle{30'000};
    std::chrono::milliseconds feedTotal{60'000};
    std::chrono::milliseconds archiveIdle{60'000};
    std::chrono::milliseconds archiveTotal{1'200'000};

    // The product's feed, key and prefix (UpdateTrust); in a development
    // build the CA file may come from VELKO_UPDATE_CA_FILE.
    static UpdateDownloadSettings defaults();
};

// The state of one archive transfer, fed by the HTTP client's callbacks one
// at a time. Percent values go to the sink; a sink that throws abandons the
// transfer with that exception.
class ArchiveStreamDelegate {
public:
    using Sink = std::function<void(int percent)>;

    // Takes ownership of fd, open for writing at the start of the file.
    ArchiveStreamDelegate(UpdateManifest manifest, int fd, Sink sink);
    ~ArchiveStreamDelegate();
    ArchiveStreamDelegate(const ArchiveStreamDelegate&) = delete;
    ArchiveStreamDelegate& operator=(const ArchiveStreamDelegate&) = delete;

    // False: cancel the transfer.
    bool response(long status, std::optional<std::int64_t> announcedLength);
    bool data(std::string_view chunk);
    // Ends the transfer once; the result is null on success.
    std::exception_ptr complete(std::exception_ptr transportError);

    std::int64_t count() const { return count_; }

private:
    void fail(std::exception_ptr reason, bool replace = false);

    UpdateManifest manifest_;
    int output_ = -1;
    Sink sink_;
    std::int64_t count_ = 0;
    int percent_ = -1;
    platform::Sha256Hasher hasher_;
    std::exception_ptr failure_;
    bool finished_ = false;
    std::exception_ptr result_;
};

class UpdateDownload {
public:
    UpdateDownload();
    explicit UpdateDownload(UpdateDownloadSettings settings);

    // The feed, verified with the feed key against the current time.
    // Throws UpdateError (updateUnavailable for any answer but 200,
    // updateInvalid for a body over 32,767 bytes or a failed check),
    // UpdateTransportError, or the JSON decoding error of a body that is no
    // feed.
    SignedUpdate latest() const;

    // Streams the archive that a validated manifest names into an existing
    // file: the bytes go to a new file in the same folder, which replaces the
    // destination when the transfer ends, so the destination then holds
    // exactly the bytes received, whatever was there before. progress sees rising
    // values below 100 as bytes arrive, then 100 once length and digest have
    // been confirmed. Throws std::system_error for the file, UpdateError,
    // UpdateTransportError or UpdateCancelled.
    void archive(const UpdateManifest& manifest, const std::filesystem::path& destination,
                 const std::function<void(int)>& progress, std::stop_token stop = {}) const;

private:
    UpdateDownloadSettings settings_;
};

}  // namespace Brisko
