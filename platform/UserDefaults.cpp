/*
 * Stores typed values in one JSON file per domain. Each call takes the file's mutex, loads the
 * whole document and, for a change, writes the whole document back, so no state is kept between
 * calls beyond the path and the table of mutexes. Values pass through encodeValue on the way in
 * and decodeValue on the way out, with bytes carried as base64. A document that fails to load is
 * renamed out of the way and treated as empty, so even a read can change the folder.
 */
#include "platform/UserDefaults.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/AtomicFile.h"
#include "platform/Random.h"
#include "platform/UserAccount.h"

namespace platform {
namespace {

using Json = nlohmann::json;

// Gives one mutex per path. guard protects only the table; the returned reference stays valid
// after it is released, because std::map never moves its nodes and no entry is erased. Paths are
// compared as spelled, so two spellings of one file get two mutexes.
std::mutex& lockFor(const std::filesystem::path& file) {
    static std::mutex guard;
    static std::map<std::filesystem::path, std::mutex> locks;
    std::lock_guard<std::mutex> hold(guard);
    return locks[file];
}

std::string encodeBase64(const UserDefaults::Data& bytes) {
    // Four characters for every three bytes, rounded up: 5 bytes give 4 * ((5 + 2) / 3) = 8.
    // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

std::optional<UserDefaults::Data> decodeBase64(const std::string& text) {
    if (text.size() % 4 != 0) return std::nullopt;
    // EVP_DecodeBlock ignores white space around the text, so it is refused here, before the
    // decoder sees it.
    for (char c : text) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=')) return std::nullopt;
    }
    UserDefaults::Data out(text.size() / 4 * 3);
    int length =
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (length < 0) return std::nullopt;
    // EVP_DecodeBlock counts padding as decoded zero bytes: "QQ==" yields length 3, and taking off
    // its two "=" leaves the one real byte.
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') ++padding;
    if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
    out.resize(static_cast<std::size_t>(length) - padding);
    return out;
}

Json encodeValue(const UserDefaults::Value& value) {
    // The branches compare exact types, so a bool is never stored as an integer. The doubled
    // braces build an object with a single member, the shape decodeValue insists on.
    return std::visit(
        [](const auto& v) -> Json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, UserDefaults::Data>) return {{"data", encodeBase64(v)}};
            if constexpr (std::is_same_v<T, std::string>) return {{"string", v}};
            if constexpr (std::is_same_v<T, bool>) return {{"bool", v}};
            if constexpr (std::is_same_v<T, std::int64_t>) return {{"integer", v}};
            if constexpr (std::is_same_v<T, double>) return {{"real", v}};
        },
        value);
}

std::optional<UserDefaults::Value> decodeValue(const Json& entry) {
    if (!entry.is_object() || entry.size() != 1) return std::nullopt;
    const auto member = entry.begin();
    const std::string& kind = member.key();
    const Json& value = member.value();
    if (kind == "data" && value.is_string()) {
        auto bytes = decodeBase64(value.get<std::string>());
        if (bytes) return UserDefaults::Value(std::move(*bytes));
    } else if (kind == "string" && value.is_string()) {
        return UserDefaults::Value(value.get<std::string>());
    } else if (kind == "bool" && value.is_boolean()) {
        return UserDefaults::Value(value.get<bool>());
    } else if (kind == "integer" && value.is_number_integer()) {
        // is_number_integer is also true for unsigned numbers, so one above INT64_MAX is refused
        // here rather than turned into a negative value.
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX) return std::nullopt;
        return UserDefaults::Value(value.get<std::int64_t>());
    } else if (kind == "real" && value.is_number()) {
        // Any JSON number is accepted, so {"real": 1} reads as 1.0.
        return UserDefaults::Value(value.get<double>());
    }
    return std::nullopt;
}

std::string randomSuffix() {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // Four bytes become eight digits, high half first: 0xa7 gives "a7".
    for (auto byte : randomBytes(4)) {
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

// Moves an unreadable document to a name nobody uses yet; the rename
// refuses an existing name, so nothing is ever overwritten.
void moveAside(const std::filesystem::path& file) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        auto aside = file;
        aside += ".unreadable-" + std::to_string(std::time(nullptr)) + "-" + randomSuffix();
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return;
        // Only a name already taken is worth another try, which draws a new suffix; any other
        // error would most likely repeat.
        if (errno != EEXIST) break;
    }
    // Could not keep a copy: leave the document in place rather than lose
    // it; it keeps reading as empty and a write still replaces it.
}

// The document, or an empty one when there is none or it is unreadable.
Json load(const std::filesystem::path& file) {
    std::string text;
    try {
        text = readFile(file, UserDefaults::maxDocumentBytes);
    } catch (const std::system_error& e) {
        // A missing file is the normal state before the first write, so there is nothing to move
        // aside.
        if (e.code() == std::errc::no_such_file_or_directory) return Json::object();
        // Too large, not a regular file, no permission to read: kept aside.
        moveAside(file);
        return Json::object();
    }
    // The false argument makes a syntax error come back as a discarded value instead of an
    // exception.
    auto document = Json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        moveAside(file);
        return Json::object();
    }
    return document;
}

std::filesystem::path userHome() {
    if (auto home = homeFolder()) return *home;
    throw std::system_error(ENOENT, std::generic_category(), "no home folder");
}

}  // namespace

UserDefaults::UserDefaults(std::filesystem::path home, std::string domain)
    : file_(std::move(home) / "Library" / "Preferences" / (domain + ".json")) {}

UserDefaults UserDefaults::forDomain(std::string domain) { return UserDefaults(userHome(), std::move(domain)); }

std::optional<UserDefaults::Value> UserDefaults::value(std::string_view key) const {
    // Reading needs the lock too, since load may rename the file while another thread is writing
    // it.
    std::lock_guard<std::mutex> hold(lockFor(file_));
    auto document = load(file_);
    auto found = document.find(key);
    if (found == document.end()) return std::nullopt;
    return decodeValue(*found);
}

void UserDefaults::set(std::string_view key, const Value& value) {
    // Held from load to write: otherwise two threads setting different keys could both start from
    // the same document, and the later write would lose the other's key.
    std::lock_guard<std::mutex> hold(lockFor(file_));
    auto document = load(file_);
    document[std::string(key)] = encodeValue(value);
    createDirectories(file_.parent_path(), 0700);
    writeFileAtomically(file_, document.dump(), 0600);
}

void UserDefaults::remove(std::string_view key) {
    std::lock_guard<std::mutex> hold(lockFor(file_));
    auto document = load(file_);
    // An absent key ends here without a write, so removing from an empty domain creates no file.
    // Past this point the document was loaded from a file, so its folder needn't be made as in
    // set.
    if (document.erase(std::string(key)) == 0) return;
    writeFileAtomically(file_, document.dump(), 0600);
}

}  // namespace platform
