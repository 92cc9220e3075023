/*
 * Keeps one line of text about the boot session on disk and compares it with the current boot id
 * at startup. Both mark methods replace that same line, so the last call wins. startupAction()
 * reads it back through readValue(), which turns unusable content into no value at all. Nothing is
 * cached, so a decision reflects the file as it is at that moment.
 */
#include "SentrelKit/ProtectionBootMarker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/AtomicFile.h"

namespace SentrelKit {
namespace {

constexpr std::string_view whitespace = " \t\n\r\v\f";

std::string trimmed(std::string_view text) {
    auto first = text.find_first_not_of(whitespace);
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(whitespace) - first + 1));
}

bool isUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        if (c < 0x80)
            extra = 0;
        else if (c >= 0xC2 && c <= 0xDF)
            extra = 1;
        else if ((c & 0xF0) == 0xE0)
            extra = 2;
        else if (c >= 0xF0 && c <= 0xF4)
            extra = 3;
        else
            return false;
        // text.size() - i counts the lead byte too: a two-byte lead at the very end has 1 byte
        // left and 1 extra, so it is refused before the loop could read past the text.
        if (text.size() - i <= extra) return false;
        for (std::size_t k = 1; k <= extra; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += extra + 1;
    }
    return true;
}

}  // namespace

std::optional<std::string> ProtectionBootMarker::readValue() const {
    // Opened without following a link, then checked on the descriptor, so
    // what is checked is what is read.
    int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    std::string text;
    // O_NONBLOCK kept the open from waiting on a pipe, which S_ISREG then refuses here.
    bool usable = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= off_t(maximumSize);
    if (usable) {
        // One byte of room beyond the limit, so a file that grew after fstat() yields 257 bytes
        // and is refused instead of being cut to 256.
        char buffer[maximumSize + 1];
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        usable = got >= 0 && std::size_t(got) <= maximumSize;
        if (usable) text.assign(buffer, std::size_t(got));
    }
    ::close(fd);
    if (!usable || !isUtf8(text)) return std::nullopt;
    // Drops the newline that the mark methods append, which would defeat the exact comparisons in
    // startupAction().
    auto value = trimmed(text);
    if (value.empty()) return std::nullopt;
    return value;
}

void ProtectionBootMarker::writeValue(const std::string& text) const {
    try {
        platform::writeFileAtomically(path_, text, 0600);
        ::chmod(path_.c_str(), 0600);
    } catch (const std::exception&) {
        // The runtime carries on as if it were written.
    }
}

void ProtectionBootMarker::markArmed(const std::optional<std::string>& bootID) const {
    if (bootID && !bootID->empty()) writeValue("armed:" + *bootID + "\n");
}

void ProtectionBootMarker::markReleased(const std::optional<std::string>& bootID) const {
    if (bootID && !bootID->empty()) writeValue("released:" + *bootID + "\n");
}

ProtectionBootMarker::StartupAction ProtectionBootMarker::startupAction(
    bool createdRuntime, const std::optional<std::string>& currentBootID) const {
    if (!currentBootID || currentBootID->empty()) return StartupAction::none;
    auto text = readValue();
    if (!text) return createdRuntime ? StartupAction::releaseOnce : StartupAction::none;
    // With current id B, "armed:B" gives none, "released:B" gives alreadyReleased and "armed:A"
    // gives releaseStale. "released:A" or unknown text reaches the last line and counts like a
    // missing marker.
    if (*text == "armed:" + *currentBootID) return StartupAction::none;
    if (*text == "released:" + *currentBootID) return StartupAction::alreadyReleased;
    if (text->starts_with("armed:")) return StartupAction::releaseStale;
    return createdRuntime ? StartupAction::releaseOnce : StartupAction::none;
}

}  // namespace SentrelKit
