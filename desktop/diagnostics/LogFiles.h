#pragma once
// The product's log file names, and bounded reading of a file that another
// process of the same user may have planted or swapped. open() follows no
// link at the file or its folder (a link higher up only when PathTrust trusts
// it), never blocks on a FIFO, and hands back only a regular file with
// exactly one link and no more bytes than the caller's cap, so a hard link to
// another file or a huge file is never read. Thread-safe; nothing throws.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/UniqueFd.h"

namespace pindle::logs {

// "vpnlog-", "run-" or "incident-", 13 ASCII digits, "-", a hyphenated UUID
// (either case), for "run-" optionally "-" and a second UUID, then ".jsonl".
bool recognized_name(std::string_view name);

// The 13-digit millisecond time of a recognised name, read from its digits.
std::optional<std::uint64_t> name_time(std::string_view name);

enum class OpenError { notFound, permissionDenied, invalidData, io };

// A file opened for reading by open(); closes itself. Move-only.
class ReadOnlyFile {
public:
    int fd() const { return fd_.get(); }
    // The size when it was opened.
    std::uint64_t size() const { return size_; }
    // Modification time in whole seconds since 1970, when it can be read.
    std::optional<std::int64_t> modified_seconds() const;
    // From the start up to end of file, at most limit bytes; nothing on a
    // read error.
    std::optional<std::string> read_up_to(std::size_t limit) const;
    // The last count bytes as of the size at opening.
    std::optional<std::string> read_tail(std::size_t count) const;

private:
    friend struct Opener;
    platform::UniqueFd fd_;
    std::uint64_t size_ = 0;
};

struct OpenResult {
    std::optional<ReadOnlyFile> file;
    OpenError error = OpenError::io;
    int os_code = 0;  // errno behind the error, 0 when the check itself refused
};

OpenResult open(const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace pindle::logs
