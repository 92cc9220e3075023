// The host library's C entry: every request is copied, answered at once when
// it cannot be one, and otherwise handed to a task on the main thread, which
// answers it exactly once. No exception leaves these functions.
#include "Morvik/HostEntry.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include "Brisko/Brand.h"
#include "Brisko/DiagnosticLog.h"
#include "Brisko/HelperCommand.h"
#include "Brisko/HelperControlSocket.h"
#include "Morvik/AppCoordinator.h"
#include "Morvik/ControlAPI.h"
#include "Morvik/Morvik.h"
#include "Morvik/UserUninstall.h"
#include "platform/AtomicFile.h"
#include "platform/MainQueue.h"
#include "platform/SystemRoot.h"
#include "platform/UserAccount.h"

namespace Morvik {

namespace {

using Reply = void (*)(const char*, void*);

// A function-local static is built on its first use, so a factory that is set during another
// translation unit's static initialisation still finds it ready. It holds an empty function until
// setAppRestartFactory fills it.
std::function<std::shared_ptr<AppRestartService>()>& appRestartFactory() {
    static std::function<std::shared_ptr<AppRestartService>()> factory;
    return factory;
}

// The service is built on the first picker request that reaches runPicker and then kept for the
// life of the process. An empty factory selects standardAppRestart(). A factory set after that
// point changes nothing, because the choice is not made again.
AppRestartService& appRestart() {
    static const std::shared_ptr<AppRestartService> service = [] {
        auto& factory = appRestartFactory();
        return factory ? factory() : standardAppRestart();
    }();
    return *service;
}

// A string_view need not end in a NUL, so the text is copied into a string whose c_str() does.
// That copy dies when the callback returns: a receiver that needs the text longer must copy it
// during the call.
void answer(Reply reply, void* context, std::string_view text) noexcept {
    const std::string copy(text);
    reply(copy.c_str(), context);
}

// One request's reply function: called exactly once, also when the task
// that should answer fails on the way.
struct Pending {
    Reply reply;
    // Opaque to this code and handed back unchanged. The caller must keep what it points to valid
    // until the reply arrives, which can be after the entry function has returned.
    void* context;
    bool answered = false;

    void operator()(std::string_view text) noexcept {
        if (answered) return;
        // Set before the callback runs, so a second call, even one made from inside the callback,
        // does nothing.
        answered = true;
        answer(reply, context, text);
    }
};

// The log folder HOME/Library/Logs/<bundle id>; the folders above it that
// macOS would always have are made 0700 here.
void startLog() noexcept {
    static std::once_flag once;
    // The callable returns normally on every path, so a missing home folder or a caught exception
    // also uses up the one attempt, and later requests do not try again.
    std::call_once(once, [] {
        try {
            const auto home = platform::homeFolder();
            if (!home) return;
            const auto folder = std::filesystem::path(*home) / "Library/Logs" / std::string(Brisko::Brand::bundleId);
            platform::createDirectories(folder.parent_path(), 0700);
            Brisko::DiagnosticLog::shared().start(folder.string(), "client");
        } catch (...) {
            // Without a log folder the host still answers; records are
            // dropped.
        }
    });
}

bool validLength(const std::uint8_t* bytes, std::intptr_t length) {
    // The length is signed, so zero and negative values are refused here, before an entry computes
    // bytes + length. 65536 bytes pass, 65537 do not.
    return bytes != nullptr && length >= 1 && length <= maxRequestBytes;
}

// Runs the coroutine on the main queue; nothing it raises escapes.
template <typename Body>
void onMain(Body body, std::shared_ptr<Pending> pending) {
    // The completion handler runs when the coroutine ends, whether or not it raised. After a
    // normal answer Pending drops this text; when the coroutine raised before answering, it is the
    // answer the caller gets.
    asio::co_spawn(platform::MainQueue::main(), std::move(body),
                   [pending](std::exception_ptr) { (*pending)(invalidRequestAnswer); });
}

struct Diagnostics {
    bool skipHelper = false;
};

struct Report {
    std::string subject;
    std::string reportID;
    std::string installationID;
    std::string reason;
    std::string payload;
};

// An empty result means "some other request" and sends classify on to its next probe. An odd
// `skipHelper` does not have that effect: text, null or a missing member leaves it false, and
// among numbers 1 and 1.0 read as true while 0, 2 and 0.5 read as false.
std::optional<Diagnostics> diagnosticsRequest(const nlohmann::json& json) {
    if (!json.is_object()) return std::nullopt;
    auto operation = json.find("operation");
    if (operation == json.end() || !operation->is_string() || operation->get<std::string>() != "diagnostics") {
        return std::nullopt;
    }
    Diagnostics request;
    auto skip = json.find("skipHelper");
    if (skip != json.end()) {
        if (skip->is_boolean()) {
            request.skipHelper = skip->get<bool>();
        } else if (skip->is_number()) {
            // A number that is exactly 0 or 1 is the boolean it stands for.
            const double value = skip->get<double>();
            request.skipHelper = value == 1.0;
        }
    }
    return request;
}

// Every member must be text, even those not read here, so get<std::string>() below cannot meet
// another type. A report that lacks one of its five fields also gives an empty result. classify
// then tries it as a HostAction, where "reportDiagnostics" is not an operation, and the answer is
// invalid_request rather than {"accepted":false}.
std::optional<Report> reportRequest(const nlohmann::json& json) {
    if (!json.is_object()) return std::nullopt;
    for (const auto& [key, value] : json.items()) {
        if (!value.is_string()) return std::nullopt;
    }
    const auto member = [&json](const char* key) -> std::optional<std::string> {
        auto found = json.find(key);
        if (found == json.end()) return std::nullopt;
        return found->get<std::string>();
    };
    if (member("operation") != "reportDiagnostics") return std::nullopt;
    auto subject = member("subject");
    auto reportID = member("reportID");
    auto installationID = member("installationID");
    auto reason = member("reason");
    auto payload = member("payload");
    if (!subject || !reportID || !installationID || !reason || !payload) return std::nullopt;
    return Report{*subject, *reportID, *installationID, *reason, *payload};
}

// A URL delivered to the app: none when the request is not one, an empty
// value when its url is missing or not text.
std::optional<std::optional<std::string>> urlRequest(const nlohmann::json& json) {
    if (!json.is_object()) return std::nullopt;
    auto operation = json.find("operation");
    if (operation == json.end() || !operation->is_string() || operation->get<std::string>() != "receiveURL") {
        return std::nullopt;
    }
    auto url = json.find("url");
    // Here the outer optional is filled and the inner one empty, which tells classify to refuse
    // the request at once. Returning std::nullopt instead would mean that this was not a
    // receiveURL request at all.
    if (url == json.end() || !url->is_string()) return std::optional<std::string>();
    return std::optional<std::string>(url->get<std::string>());
}

nlohmann::json snapshotJson(const Brisko::DiagnosticSnapshot& snapshot) {
    nlohmann::json json;
    Brisko::to_json(json, snapshot);
    return json;
}

// Everything needed from the coordinator is read before the first suspension, and the collecting
// lambda owns copies of the socket settings, so it touches no coordinator state wherever
// blocking() runs it. The answer is one object with the members "client", "helper" and "state", in
// that order.
asio::awaitable<void> exportDiagnostics(Diagnostics request, std::shared_ptr<Pending> pending) {
    AppCoordinator& coordinator = AppCoordinator::shared();
    const auto state = coordinator.diagnosticState();
    const bool skipHelper = request.skipHelper;
    const std::string socket = coordinator.network->settings().socketPath;
    const std::uint32_t serverUID = coordinator.network->settings().serverUID;
    using Logs = std::pair<Brisko::DiagnosticSnapshot, Brisko::DiagnosticSnapshot>;
    auto collect = [skipHelper, socket, serverUID]() -> Logs {
        Logs logs;
        logs.first = Brisko::DiagnosticLog::shared().snapshot();
        // The helper half then stays a default snapshot, just as after a failed exchange. The
        // answer carries a "helper" member in either case, so its presence does not prove that the
        // helper was reached.
        if (skipHelper) return logs;
        try {
            Brisko::HelperCommand command(Brisko::HelperCommand::Operation::diagnostics);
            auto answer = Brisko::HelperControlSocket::exchange(command, socket, serverUID);
            if (answer.diagnostics) logs.second = *answer.diagnostics;
        } catch (...) {
            // Any failure leaves the empty helper snapshot; it is not
            // reported.
        }
        return logs;
    };
    auto collecting = coordinator.runtime().blocking(std::move(collect));
    Logs logs = co_await std::move(collecting);
    std::string text;
    try {
        nlohmann::ordered_json json;
        json["client"] = snapshotJson(logs.first);
        json["helper"] = snapshotJson(logs.second);
        nlohmann::ordered_json flat = nlohmann::ordered_json::object();
        for (const auto& [key, value] : state) flat[key] = value;
        json["state"] = std::move(flat);
        // Bytes that are not valid UTF-8 are written as U+FFFD. With the default error handler a
        // single bad log record would raise and cost the whole export.
        text = json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (...) {
        text = invalidRequestAnswer;
    }
    (*pending)(text);
}

// A wrong subject, an unknown reason and a failed submission all end in the same
// {"accepted":false}, so the caller cannot tell them apart.
asio::awaitable<void> sendReport(Report request, std::shared_ptr<Pending> pending) {
    AppCoordinator& coordinator = AppCoordinator::shared();
    // The order of the tests matters: the credential is read only once it is known to be present.
    // The subject is compared as text with what std::to_string gives, so "042" does not match user
    // 42.
    const bool owner =
        coordinator.api && coordinator.credential && std::to_string(coordinator.credential->userID) == request.subject;
    const bool reasonKnown = request.reason == "manual" || request.reason == "daily" || request.reason == "failure" ||
                             request.reason == "recovery";
    if (!owner || !reasonKnown) {
        (*pending)(refusedAnswer);
        co_return;
    }
    using Submission = Dornick::Components::Schemas::DiagnosticSubmission;
    Submission submission;
    submission.reportID = std::move(request.reportID);
    submission.installationID = std::move(request.installationID);
    submission.payload = std::move(request.payload);
    // Finds the enum value whose raw text equals the reason already checked above. The loop still
    // reads request.reason, which is why that member is not moved out with the others.
    for (const auto& row : enumCases(Submission::reasonPayload{})) {
        if (row.raw == request.reason) submission.reason = row.value;
    }
    // The session may sign out while the report travels: the client stays
    // alive until its answer is in.
    std::shared_ptr<ControlAPI> api = coordinator.api;
    bool accepted = false;
    try {
        auto submitting = api->submitDiagnostics(std::move(submission));
        accepted = co_await std::move(submitting);
    } catch (...) {
        // A transport, session or service failure is a report not taken.
        accepted = false;
    }
    (*pending)(accepted ? acceptedAnswer : refusedAnswer);
}

// The answer is the state snapshot that handle() returns, not a bare acknowledgement. An exception
// from handle() is not caught here: it ends the coroutine, and the handler in onMain then answers
// invalid_request.
asio::awaitable<void> performAction(HostAction action, std::shared_ptr<Pending> pending) {
    AppCoordinator& coordinator = AppCoordinator::shared();
    auto handling = coordinator.handle(std::move(action));
    HostState snapshot = co_await std::move(handling);
    std::string text;
    try {
        text = snapshot.encode();
    } catch (...) {
        text = invalidRequestAnswer;
    }
    (*pending)(text);
}

// The three special operations are not HostAction values, so they must be recognised before
// fromJson, which refuses unknown names. At most one probe matches, since each compares
// `operation` with a different word. Valid JSON that is not an object, such as an array, passes
// all three probes and is refused by fromJson.
asio::awaitable<void> classify(std::shared_ptr<std::vector<std::uint8_t>> bytes, std::shared_ptr<Pending> pending) {
    // The last argument turns parse exceptions off; text that is not JSON comes back as a
    // discarded value instead.
    auto json = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (json.is_discarded()) {
        (*pending)(invalidRequestAnswer);
        co_return;
    }
    if (auto diagnostics = diagnosticsRequest(json)) {
        auto exporting = exportDiagnostics(*diagnostics, pending);
        co_await std::move(exporting);
        co_return;
    }
    if (auto report = reportRequest(json)) {
        auto sending = sendReport(std::move(*report), pending);
        co_await std::move(sending);
        co_return;
    }
    if (auto url = urlRequest(json)) {
        // The system hands URLs of the app's scheme to the app, which
        // forwards them here; the sign-in decides what they mean.
        if (!*url) {
            (*pending)(invalidRequestAnswer);
            co_return;
        }
        AppCoordinator& coordinator = AppCoordinator::shared();
        // The "{}" answered next says that the URL was handed over, not that a sign-in succeeded.
        coordinator.login->receiveURL(coordinator, **url);
        (*pending)("{}");
        co_return;
    }
    std::optional<HostAction> action;
    try {
        action = HostAction::fromJson(json);
    } catch (...) {}
    if (!action) {
        (*pending)(invalidRequestAnswer);
        co_return;
    }
    auto performing = performAction(std::move(*action), pending);
    co_await std::move(performing);
}

struct PickerInput {
    std::string operation;
    bool russian = false;
    std::vector<std::string> added;
};

// Runs on the caller's thread before anything is queued, so malformed input is answered before the
// entry returns. `russian` and `added` may be missing or null and then keep their defaults; any
// other wrong type refuses the whole request. `operation` only has to be text here, and runPicker
// turns unknown names away.
std::optional<PickerInput> pickerInput(const std::uint8_t* bytes, std::intptr_t length) {
    auto json = nlohmann::json::parse(bytes, bytes + length, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    PickerInput input;
    auto operation = json.find("operation");
    if (operation == json.end() || !operation->is_string()) return std::nullopt;
    input.operation = operation->get<std::string>();
    if (auto russian = json.find("russian"); russian != json.end() && !russian->is_null()) {
        if (!russian->is_boolean()) return std::nullopt;
        input.russian = russian->get<bool>();
    }
    if (auto added = json.find("added"); added != json.end() && !added->is_null()) {
        if (!added->is_array()) return std::nullopt;
        for (const auto& path : *added) {
            if (!path.is_string()) return std::nullopt;
            input.added.push_back(path.get<std::string>());
        }
    }
    return input;
}

// The input is taken by value, so the coroutine frame owns the strings while a picker step is
// suspended. "cancel" answers "{}", and so do "pick" without a path and "reopen" without an error.
asio::awaitable<void> runPicker(PickerInput input, std::shared_ptr<Pending> pending) {
    AppRestartService& restart = appRestart();
    nlohmann::ordered_json result = nlohmann::ordered_json::object();
    if (input.operation == "pick") {
        auto picking = restart.pick(input.russian);
        auto path = co_await std::move(picking);
        if (path) result["path"] = *path;
    } else if (input.operation == "prepare") {
        auto preparing = restart.prepare(input.added);
        result["mode"] = co_await std::move(preparing);
    } else if (input.operation == "cancel") {
        restart.cancel();
    } else if (input.operation == "reopen") {
        auto reopening = restart.reopen();
        auto error = co_await std::move(reopening);
        if (error) result["error"] = *error;
    } else {
        (*pending)(invalidRequestAnswer);
        co_return;
    }
    std::string text;
    try {
        // dump() keeps its strict default here, so a picked path that is not valid UTF-8 raises.
        // Replacing its bad bytes would produce a path that no longer names the same file.
        text = result.dump();
    } catch (...) {
        // "{}" means success to "reopen": an answer that cannot be written
        // is a refusal, never a success.
        text = invalidRequestAnswer;
    }
    (*pending)(text);
}

}  // namespace

// Replaces any earlier factory. Passing an empty function brings back the standard service,
// provided that none has been built yet.
void setAppRestartFactory(std::function<std::shared_ptr<AppRestartService>()> factory) {
    appRestartFactory() = std::move(factory);
}

}  // namespace Morvik

extern "C" {

MORVIK_EXPORT void morvik_request(const uint8_t* bytes, intptr_t length,
                                  void (*reply)(const char* answer, void* context), void* context) {
    using namespace Morvik;
    startLog();
    // Without a callback there is nobody to answer, so the request is dropped.
    if (reply == nullptr) return;
    if (!validLength(bytes, length)) {
        answer(reply, context, invalidRequestAnswer);
        return;
    }
    try {
        // The work runs after this function has returned, when the caller may already have
        // released its buffer. Sharing the copy lets the queued function and the coroutine hold
        // the same bytes.
        auto copy = std::make_shared<std::vector<std::uint8_t>>(bytes, bytes + length);
        auto pending = std::make_shared<Pending>(Pending{reply, context});
        platform::MainQueue::main().execute([copy, pending]() {
            // Once queued, this function runs outside the outer try block, so a failure to start
            // the coroutine has to be answered here.
            try {
                auto classifying = [copy, pending]() { return classify(copy, pending); };
                onMain(std::move(classifying), pending);
            } catch (...) {
                (*pending)(invalidRequestAnswer);
            }
        });
    } catch (...) {
        // Reached when copying or queueing raised. Pending may not exist yet, so the callback is
        // called directly.
        answer(reply, context, invalidRequestAnswer);
    }
}

MORVIK_EXPORT void morvik_app_picker_request(const uint8_t* bytes, intptr_t length,
                                             void (*reply)(const char* answer, void* context), void* context) {
    using namespace Morvik;
    if (reply == nullptr) return;
    if (!validLength(bytes, length)) {
        answer(reply, context, invalidRequestAnswer);
        return;
    }
    try {
        auto input = pickerInput(bytes, length);
        if (!input) {
            answer(reply, context, invalidRequestAnswer);
            return;
        }
        auto shared = std::make_shared<PickerInput>(std::move(*input));
        auto pending = std::make_shared<Pending>(Pending{reply, context});
        platform::MainQueue::main().execute([shared, pending]() {
            try {
                // runPicker receives its own copy of the input.
                auto picking = [shared, pending]() { return runPicker(*shared, pending); };
                onMain(std::move(picking), pending);
            } catch (...) {
                (*pending)(invalidRequestAnswer);
            }
        });
    } catch (...) {
        answer(reply, context, invalidRequestAnswer);
    }
}

// Unlike the two request entries, this one takes no callback and hands its result straight back as
// the return value.
MORVIK_EXPORT int32_t morvik_cleanup_after_trash(void) { return Morvik::cleanupAfterTrashOnMainThread(); }

}  // extern "C"
