#pragma once
// How the analytics client reaches the service: whether collection is allowed
// now, and the upload of one batch. The standard transport speaks to the
// analytics service through the typed client over HTTPS.
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "AnalyticsKX/Configuration.h"
#include "AnalyticsKX/EventQueue.h"

namespace Tolvane {
class Client;
}

namespace AnalyticsKX {

// The service asked for a pause before the next attempt.
class RetryDelay : public std::runtime_error {
public:
    explicit RetryDelay(double seconds);
    double seconds() const { return seconds_; }

private:
    double seconds_;
};

class AnalyticsTransport {
public:
    virtual ~AnalyticsTransport() = default;
    // Whether the service allows collection now. Throws on any answer it cannot use.
    virtual bool fetchPolicy() = 0;
    // Uploads one batch and returns the service's receipts, in order. Throws
    // RetryDelay when the service asked for a pause, another error otherwise.
    virtual std::vector<Receipt> send(const Upload& upload) = 0;
};

class GeneratedTransport final : public AnalyticsTransport {
public:
    static constexpr std::chrono::milliseconds kRequestTimeout{5000};
    static constexpr std::chrono::milliseconds kResourceTimeout{5000};
    static constexpr double kLongestHint = 300.0;
    static constexpr std::size_t kLargestBody = 65536;

    // Extra trust anchors in PEM, for a service behind a private CA (tests
    // use their own); empty means the system's store.
    explicit GeneratedTransport(AnalyticsConfiguration configuration, std::string caCertificatesPem = {});
    ~GeneratedTransport() override;

    bool fetchPolicy() override;
    std::vector<Receipt> send(const Upload& upload) override;

    // The batch as it goes out: the stored event texts as they are, compact,
    // between the envelope's members. Throws the decoding error of a stored
    // text that does not read as an event (Tolvane::DecodingError).
    static std::string batchText(const Upload& upload, const std::string& producerKey);

    // The last wait hint the service gave: the seconds of its "Retry-After",
    // 0 to 300, or 0 when it gave none a number could be read from.
    class RetryAdvice {
    public:
        double value() const {
            std::lock_guard guard(lock_);
            return value_;
        }
        void set(double value) {
            std::lock_guard guard(lock_);
            value_ = value;
        }

    private:
        mutable std::mutex lock_;
        double value_ = 0;
    };

    // Reads a "Retry-After" value as seconds by the rule above.
    static double retryHint(const std::optional<std::string>& value);

private:
    AnalyticsConfiguration configuration_;
    std::shared_ptr<RetryAdvice> advice_;
    std::unique_ptr<Tolvane::Client> client_;
};

}  // namespace AnalyticsKX
