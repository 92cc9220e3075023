/*
 * Reads values from key=value files such as os-release and falls back from source to source until
 * one gives text. An empty string is the signal for failure throughout: the file reader, the UTF-8
 * check and the kernel query return it for missing and for invalid input alike, and the two public
 * lookups take it as the cue to try the next source. Text from the files goes through
 * firstCharacters last, which both validates and shortens it. Nothing is cached, so a lookup reads
 * its file anew for each key.
 */
#include "platform/SystemInfo.h"

#include <limits.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>

namespace platform {

namespace {

// The kernel's name and release, for example "Linux 6.1.0-18-amd64".
std::string kernelVersion() {
    utsname name{};
    if (::uname(&name) != 0) return {};
    return std::string(name.sysname) + " " + name.release;
}

}  // namespace

// Validation runs to the end of the text even once the limit is reached, so a bad byte far behind
// the cut still empties the result. With limit 2, "aé€" ends at byte 3: one byte for a, two for é,
// while € is only checked.
std::string firstCharacters(std::string_view text, std::size_t limit) {
    std::size_t at = 0;
    std::size_t count = 0;
    std::size_t end = 0;
    while (at < text.size()) {
        const auto lead = static_cast<unsigned char>(text[at]);
        std::size_t length = 0;
        std::uint32_t value = 0;
        if (lead < 0x80) {
            length = 1;
            value = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            value = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            value = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            value = lead & 0x07;
        } else {
            return {};
        }
        if (at + length > text.size()) return {};
        for (std::size_t i = 1; i < length; ++i) {
            const auto next = static_cast<unsigned char>(text[at + i]);
            if ((next & 0xC0) != 0x80) return {};
            value = (value << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are no text.
        static constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        // The table is indexed by sequence length: the bytes C0 80 decode to 0 with length 2,
        // which is below 0x80, and are refused.
        if (value < least[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {};
        at += length;
        if (count < limit) {
            ++count;
            end = at;
        }
    }
    return std::string(text.substr(0, end));
}

namespace {

// A key of an environment-style file (the last one wins): the value as the
// shell would read it for the quoting the file's writers use.
std::string environmentValue(const std::filesystem::path& file, std::string_view name) {
    std::ifstream in(file);
    std::string line;
    std::string found;
    const std::string key = std::string(name) + "=";
    while (std::getline(in, line)) {
        if (line.size() > 4096) continue;
        // The key must start the line, so NAME= does not match PRETTY_NAME=; a line shorter than
        // the key compares unequal.
        if (line.compare(0, key.size(), key) != 0) continue;
        std::string_view value(line);
        value.remove_prefix(key.size());
        std::string out;
        if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
            const char quote = value.front();
            std::size_t i = 1;
            bool closed = false;
            for (; i < value.size(); ++i) {
                if (value[i] == quote) {
                    closed = true;
                    break;
                }
                // Between double quotes a backslash is dropped and the next character kept, so an
                // escaped quote does not end the value; between single quotes a backslash is plain
                // text.
                if (quote == '"' && value[i] == '\\' && i + 1 < value.size()) ++i;
                out += value[i];
            }
            if (!closed) out.clear();
        } else {
            for (std::size_t i = 0; i < value.size(); ++i) {
                if (value[i] == '\\' && i + 1 < value.size()) ++i;
                out += value[i];
            }
        }
        // A later line replaces an earlier one even when its own value came out empty, as after an
        // unclosed quote.
        found = out;
    }
    return found;
}

// Printable UTF-8 text of at most `limit` characters, else empty.
std::string printable(const std::string& text, std::size_t limit) {
    for (const unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) return {};
    }
    return firstCharacters(text, limit);
}

}  // namespace

std::string operatingSystemVersion(const std::filesystem::path& osRelease) {
    constexpr std::size_t limit = 128;
    std::filesystem::path file = osRelease;
    std::error_code error;
    // The vendor's copy stands in for a missing /etc/os-release.
    if (file == "/etc/os-release" && !std::filesystem::exists(file, error)) file = "/usr/lib/os-release";
    if (auto pretty = printable(environmentValue(file, "PRETTY_NAME"), limit); !pretty.empty()) return pretty;
    const auto name = printable(environmentValue(file, "NAME"), limit);
    const auto version = printable(environmentValue(file, "VERSION_ID"), limit);
    // Each part may already have 128 characters, so the joined text, up to 257, is cut once more.
    if (!name.empty() && !version.empty()) return firstCharacters(name + " " + version, limit);
    if (auto kernel = kernelVersion(); !kernel.empty()) return kernel;
    return "Linux";
}

std::string deviceName(const std::filesystem::path& machineInfo, std::size_t limit) {
    auto name = firstCharacters(environmentValue(machineInfo, "PRETTY_HOSTNAME"), limit);
    if (!name.empty()) return name;
    char host[HOST_NAME_MAX + 1] = {};
    // The last byte is kept out of the call's reach and stays zero, so the name is terminated even
    // when it fills the buffer.
    if (::gethostname(host, sizeof host - 1) == 0) {
        name = firstCharacters(host, limit);
        if (!name.empty()) return name;
    }
    return "Mac";
}

}  // namespace platform
