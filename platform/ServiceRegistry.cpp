/*
 * Reads and changes small JSON records that stand for daemon registrations. The setters go through
 * update(), which checks the name, takes the lock, reads the record or starts an empty one,
 * applies the caller's change and writes the whole record back. status() takes the same lock but
 * only reads, and turns exceptions into a status where the setters let them out.
 */
#include "platform/ServiceRegistry.h"

#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/AtomicFile.h"
#include "platform/SystemRoot.h"

namespace platform::ServiceRegistry {
namespace {

using Json = nlohmann::json;

// Not recursive: a change passed to update() runs while it is held, so it must not call status()
// or a setter.
std::mutex& registryLock() {
    static std::mutex lock;
    return lock;
}

// Refusing slashes and the two dot names keeps the path built from the name inside folder().
bool plainName(std::string_view plist) {
    if (plist.empty() || plist.size() > 255 || plist == "." || plist == "..") return false;
    for (char c : plist) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                             c == '-' || c == '_';
        if (!allowed) return false;
    }
    return true;
}

std::filesystem::path folder() { return systemPath("/Library/Preferences/com.velkovpn.desktop.servicemanagement"); }

std::filesystem::path checkedPath(std::string_view plist) {
    if (!plainName(plist)) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "service name");
    return folder() / (std::string(plist) + ".json");
}

// None when there is no record; a record that does not read is refused.
std::optional<Json> readRecord(const std::filesystem::path& file) {
    std::error_code error;
    // symlink_status does not follow a link, so a dangling link counts as a record and goes on to
    // readFile.
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, error))) return std::nullopt;
    // With exceptions off, bad JSON comes back as a discarded value, which is no object, so the
    // next check refuses it too.
    auto json = Json::parse(readFile(file, 64 * 1024), nullptr, false);
    if (!json.is_object()) throw std::system_error(std::make_error_code(std::errc::illegal_byte_sequence), "record");
    return json;
}

// A missing key or a value of another type counts as false: {"registered": 1} is not registered.
bool flag(const Json& record, const char* key) {
    auto found = record.find(key);
    return found != record.end() && found->is_boolean() && found->get<bool>();
}

void update(std::string_view plist, const std::function<void(Json&)>& change) {
    const auto file = checkedPath(plist);
    std::lock_guard guard(registryLock());
    Json record = readRecord(file).value_or(Json::object());
    // A change that throws leaves an existing record as it was, since nothing has been written
    // yet.
    change(record);
    createDirectories(folder(), 0700);
    writeFileAtomically(file, record.dump() + "\n", 0600);
}

}  // namespace

std::filesystem::path recordPath(std::string_view plist) { return checkedPath(plist); }

Status status(std::string_view plist) {
    if (!plainName(plist)) return Status::notFound;
    std::lock_guard guard(registryLock());
    try {
        auto record = readRecord(checkedPath(plist));
        if (!record || !flag(*record, "registered")) return Status::notRegistered;
        return flag(*record, "approvalRequired") ? Status::requiresApproval : Status::enabled;
    } catch (const std::exception&) {
        return Status::notFound;
    }
}

void registerDaemon(std::string_view plist) {
    update(plist, [](Json& record) {
        if (flag(record, "registrationFails"))
            throw std::system_error(std::make_error_code(std::errc::operation_not_permitted), "registration refused");
        record["registered"] = true;
    });
}

// Without a record this still writes one, {"registered":false}; in an existing one the other keys
// are kept.
void unregisterDaemon(std::string_view plist) {
    update(plist, [](Json& record) { record["registered"] = false; });
}

void setApprovalRequired(std::string_view plist, bool required) {
    update(plist, [required](Json& record) { record["approvalRequired"] = required; });
}

void setRegistrationFails(std::string_view plist, bool fails) {
    update(plist, [fails](Json& record) { record["registrationFails"] = fails; });
}

}  // namespace platform::ServiceRegistry
