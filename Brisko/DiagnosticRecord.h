#pragma once
// One structured event of the helper or the host library. A record carries no
// free text: every string it holds comes from a fixed vocabulary, so a record
// can leave the machine in a diagnostics export without leaking user data.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace Brisko {

enum class DiagnosticEvent {
    processStarted,
    processStopped,
    operationStarted,
    operationFinished,
    stateChanged,
    apiResponseFailure,
    routingStarted,
    routingExited,
    routingStopped,
    routingForcedStop,
    networkCheck,
    routingConfiguration,
    routingLaunch,
    readinessProbe,
    dnsEnabled,
    dnsDisabled,
    heartbeat,
    nativeStage,
    apiResponse,
    healthFailed,
    healthRestored,
    recoveryStarted,
    logsDropped,
    routingDiagnostic,
    routingFallback,
};

std::string_view toString(DiagnosticEvent event);
// Exact, case-sensitive match of an event name.
std::optional<DiagnosticEvent> diagnosticEventFromString(std::string_view text);

using DiagnosticClock = std::chrono::system_clock;

// The optional text arguments of a record. Values outside the allow-lists are
// replaced by "unknown" when the record is made.
struct DiagnosticFields {
    std::optional<std::string_view> action;
    std::optional<std::string_view> phase;
    std::optional<std::string_view> code;
    std::optional<std::string_view> field;
    // Must be a UUID; any other text is dropped, a UUID is stored upper case.
    std::optional<std::string_view> operationID;
    std::optional<std::int64_t> durationMs;
    std::optional<std::int64_t> value;
};

class DiagnosticRecord {
public:
    using Set = std::unordered_set<std::string_view>;

    static const Set& fields();
    static const Set& codes();
    static const Set& phases();
    static const Set& actions();

    // Never fails. With inheritContext, the current DiagnosticContext
    // operation id becomes the trace id and, when no operationID is given,
    // the operation id as well.
    DiagnosticRecord(DiagnosticEvent event, const DiagnosticFields& fields, DiagnosticClock::time_point now,
                     bool inheritContext);

    std::int64_t schemaVersion() const { return 1; }
    std::int64_t timestampMs() const { return timestampMs_; }
    DiagnosticEvent event() const { return event_; }
    const std::optional<std::string>& action() const { return action_; }
    const std::optional<std::string>& phase() const { return phase_; }
    const std::optional<std::string>& code() const { return code_; }
    const std::optional<std::string>& field() const { return field_; }
    const std::optional<std::string>& traceID() const { return traceID_; }
    const std::optional<std::string>& operationID() const { return operationID_; }
    std::optional<std::int64_t> durationMs() const { return durationMs_; }
    std::optional<std::int64_t> value() const { return value_; }

    nlohmann::ordered_json toJson() const;

private:
    std::int64_t timestampMs_ = 0;
    DiagnosticEvent event_;
    std::optional<std::string> action_, phase_, code_, field_, traceID_, operationID_;
    std::optional<std::int64_t> durationMs_, value_;
};

// Canonical upper-case form of a UUID text, or nothing when it is not one.
std::optional<std::string> canonicalUUID(std::string_view text);

// The operation id of the work in progress on the calling thread. A binding
// lasts for its scope; work handed to another thread binds it again there.
class DiagnosticContext {
public:
    static std::optional<std::string> operationID();

    class Binding {
    public:
        // A value that is not a UUID binds none.
        explicit Binding(std::optional<std::string_view> operationID);
        ~Binding();
        Binding(const Binding&) = delete;
        Binding& operator=(const Binding&) = delete;

    private:
        std::optional<std::string> previous_;
    };

    template <typename Work>
    static auto withOperationID(std::optional<std::string_view> operationID, Work&& work) {
        Binding binding(operationID);
        return work();
    }
};

}  // namespace Brisko
