#pragma once
// Per-user defaults: one JSON document per domain at
// HOME/Library/Preferences/<domain>.json (file 0600, folders created 0700).
//
// Each value keeps its kind, so a reader can tell data from text: the
// document maps each key to a one-member object naming the kind,
// {"data": "<base64>"}, {"string": "..."}, {"bool": true}, {"integer": 1} or
// {"real": 0.5}.
//
// - Reads load the file each time; there is no cache and no observation.
// - Writes read, change and replace the whole document atomically (written
//   to a temporary name, flushed, renamed). A failed write (full disk,
//   read-only home, a folder that cannot be made) raises std::system_error
//   and leaves the previous document whole.
// - A document that cannot be read as such (not JSON, not an object, larger
//   than 4 MiB) is moved aside under a new name,
//   "<domain>.json.unreadable-<seconds>-<random>", never overwriting
//   anything, and the domain reads as empty. An entry of an unknown shape
//   reads as no value and is kept as it is by later writes.
//
// Thread safety: any thread; calls on the same file within this process are
// serialised. Between processes, the last write wins.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

class UserDefaults {
public:
    using Data = std::vector<std::uint8_t>;
    using Value = std::variant<Data, std::string, bool, std::int64_t, double>;

    static constexpr std::size_t maxDocumentBytes = 4 * 1024 * 1024;

    // The domain's document under `home`.
    UserDefaults(std::filesystem::path home, std::string domain);
    // The domain's document under the user's HOME (the user database's home
    // when HOME is unset).
    static UserDefaults forDomain(std::string domain);

    const std::filesystem::path& file() const { return file_; }

    std::optional<Value> value(std::string_view key) const;
    void set(std::string_view key, const Value& value);
    void remove(std::string_view key);

private:
    std::filesystem::path file_;
};

}  // namespace platform
