/*
 * Builds the picker's list and narrows it. Control goes from scan to walk, which recurses through
 * each root and puts bundles into one map shared by all roots; scan then moves the entries into a
 * vector and sorts it with before. filter works on that finished vector and keeps its order. The
 * GLib helpers allocate their results, so those pass through adopt, and text is checked as UTF-8
 * before it reaches the list because the character functions used here assume valid input.
 */
#include "Morvik/AppPicker.h"

#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <system_error>

#include "platform/SystemRoot.h"
#include "platform/UserAccount.h"

namespace Morvik::AppPicker {
namespace {

namespace fs = std::filesystem;

struct GFreeDeleter {
    void operator()(gchar* text) const { g_free(text); }
};
using GText = std::unique_ptr<gchar, GFreeDeleter>;

// Takes ownership of a GLib string and frees it after copying. Null becomes an empty string, which
// is what g_utf8_normalize's failure on invalid UTF-8 turns into for the callers.
std::string adopt(gchar* text) {
    GText owned(text);
    return owned ? std::string(owned.get()) : std::string();
}

bool isUtf8(const std::string& text) { return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr); }

// The key has meaning only when compared bytewise with another key from this function. "App 2"
// sorts before "App 10", since digit runs compare by value.
std::string collationKey(const std::string& name) {
    const std::string folded = adopt(g_utf8_casefold(name.c_str(), static_cast<gssize>(name.size())));
    return adopt(g_utf8_collate_key_for_filename(folded.c_str(), static_cast<gssize>(folded.size())));
}

std::string nfc(const std::string& text) {
    return adopt(g_utf8_normalize(text.c_str(), static_cast<gssize>(text.size()), G_NORMALIZE_NFC));
}

// Casefolded, decomposed and without combining marks.
std::string folded(std::string_view text) {
    // Decomposing must come first: it splits an accented letter into base and mark, so the loop
    // below can drop the mark. "Éditeur" becomes "editeur".
    const std::string decomposed =
        adopt(g_utf8_normalize(text.data(), static_cast<gssize>(text.size()), G_NORMALIZE_NFD));
    const std::string lower = adopt(g_utf8_casefold(decomposed.c_str(), static_cast<gssize>(decomposed.size())));
    std::string out;
    for (const gchar* p = lower.c_str(); *p != '\0'; p = g_utf8_next_char(p)) {
        const gunichar c = g_utf8_get_char(p);
        if (g_unichar_ismark(c)) continue;
        char buffer[6];
        // g_unichar_to_utf8 writes up to six bytes and no terminator, so the returned length
        // bounds the append.
        out.append(buffer, static_cast<std::size_t>(g_unichar_to_utf8(c, buffer)));
    }
    return out;
}

// An invalid query gives an empty string, which filter treats as no query at all.
std::string trimmed(std::string_view query) {
    std::string text(query);
    if (!isUtf8(text)) return {};
    const gchar* begin = text.c_str();
    const gchar* end = begin + text.size();
    while (begin < end && g_unichar_isspace(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
    // For a query of spaces alone begin has already reached end, so this loop does not run and the
    // result is empty.
    while (end > begin) {
        const gchar* last = g_utf8_prev_char(end);
        if (!g_unichar_isspace(g_utf8_get_char(last))) break;
        end = last;
    }
    return std::string(begin, end);
}

// Only ASCII letters are lowered, independent of the locale: "Notes.APP" counts as a bundle.
bool isBundleName(const fs::path& path) {
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return extension == ".app";
}

void walk(const fs::path& folder, int depth, const ScanSources& sources, std::map<std::string, Entry>& found) {
    // A root has depth 0, so a folder at depth 64 is still read and one at 65 is not.
    if (depth > maximumDepth) return;
    std::error_code error;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
    if (error) return;
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
        if (error) return;
        const fs::path path = it->path();
        const std::string name = path.filename().string();
        if (name.empty() || name.front() == '.') continue;
        // Links are not followed: a link to a folder is neither entered nor
        // listed.
        std::error_code typeError;
        const auto status = it->symlink_status(typeError);
        if (typeError || !fs::is_directory(status)) continue;
        // Tested before recursing, so bundles nested inside a bundle are not found.
        if (!isBundleName(path)) {
            walk(path, depth + 1, sources, found);
            continue;
        }
        const std::string raw = path.string();
        // The normaliser receives valid UTF-8 only, and without one nothing is listed.
        if (!isUtf8(raw) || !sources.normalize) continue;
        const auto normalised = sources.normalize(raw);
        if (!normalised || !isUtf8(*normalised)) continue;
        std::string display = sources.displayName ? sources.displayName(*normalised) : std::string();
        if (!isUtf8(display)) continue;
        found[*normalised] = Entry{std::move(display), *normalised};
    }
}

}  // namespace

std::vector<fs::path> roots() {
    std::vector<fs::path> all;
    if (auto home = platform::homeFolder()) all.push_back(fs::path(*home) / "Applications");
    all.push_back(platform::systemPath("/Applications"));
    return all;
}

std::vector<Entry> scan(const std::vector<fs::path>& roots, const ScanSources& sources) {
    std::map<std::string, Entry> found;
    for (const auto& root : roots) {
        try {
            // walk writes straight into found, so entries gathered before an exception are kept.
            walk(root, 0, sources, found);
        } catch (const std::exception&) {
            // A root that cannot be walked is skipped; the others still count.
        }
    }
    std::vector<Entry> entries;
    entries.reserve(found.size());
    for (auto& [path, entry] : found) entries.push_back(std::move(entry));
    std::sort(entries.begin(), entries.end(), before);
    return entries;
}

bool before(const Entry& a, const Entry& b) {
    const std::string ka = collationKey(a.name);
    const std::string kb = collationKey(b.name);
    // Equal keys fall through to the paths, which gives same-named apps a fixed order:
    // "/Applications/Notes.app" comes before "/home/u/Applications/Notes.app".
    if (ka != kb) return ka < kb;
    return nfc(a.path) < nfc(b.path);
}

std::vector<Entry> filter(const std::vector<Entry>& entries, std::string_view query) {
    const std::string wanted = trimmed(query);
    if (wanted.empty()) return entries;
    const std::string needle = folded(wanted);
    std::vector<Entry> visible;
    for (const auto& entry : entries) {
        if (folded(entry.name).find(needle) != std::string::npos ||
            folded(entry.path).find(needle) != std::string::npos)
            visible.push_back(entry);
    }
    return visible;
}

}  // namespace Morvik::AppPicker
