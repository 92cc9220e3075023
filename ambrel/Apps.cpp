/*
 * Turns application paths into one canonical absolute form, refuses those that are malformed or
 * lie in the operating system's folders, and compares them by folder. A single path goes through
 * normalize, which returns either the cleaned string or the reason for refusal. A whole list goes
 * through validPolicy, which accepts just entries that normalize leaves unchanged. No state is
 * kept between calls.
 */
#include "ambrel/Apps.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <unordered_set>

#include "ambrel/Text.h"

namespace ambrel::apps {

namespace {

// Folders of the operating system itself, compared without ASCII case. All
// but the last also cover everything below them; of /Library only the
// folder itself is refused, since apps may live below it.
constexpr std::array<std::string_view, 10> systemTrees{"/system",  "/usr", "/bin", "/sbin", "/library/apple",
                                                       "/private", "/var", "/tmp", "/etc",  "/dev"};
constexpr std::string_view systemFolder = "/library";

// Folds only `a`, so `b` must already be lower case, as the folder constants above are.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool inSystemLocation(std::string_view path) {
    if (equalsIgnoringAsciiCase(path, systemFolder)) return true;
    for (auto tree : systemTrees) {
        // The match must end at a component boundary: "/USR/bin" is under "/usr", but "/usrlocal"
        // is not.
        if (path.size() >= tree.size() && equalsIgnoringAsciiCase(path.substr(0, tree.size()), tree) &&
            (path.size() == tree.size() || path[tree.size()] == '/')) {
            return true;
        }
    }
    return false;
}

// C0 and C1 control characters, and DEL.
bool hasControlCharacter(std::string_view path) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    std::size_t i = 0;
    // Printable ASCII, the bulk of every path, eight bytes at a time.
    for (; i + 8 <= path.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, path.data() + i, 8);
        const std::uint64_t del = word ^ (ones * 0x7F);
        // The three terms flag a non-ASCII byte, one below 0x20 and a DEL. A hit only ends the
        // fast pass; the byte loop below decides from this word on.
        if (((word & highs) | ((word - ones * 0x20) & ~word & highs) | ((del - ones) & ~del & highs)) != 0) break;
    }
    for (; i < path.size(); ++i) {
        auto c = static_cast<unsigned char>(path[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // UTF-8 encodes U+0080 to U+009F as C2 80 to C2 9F.
        if (c == 0xC2 && i + 1 < path.size() && static_cast<unsigned char>(path[i + 1]) <= 0x9F) return true;
    }
    return false;
}

bool isPrefixDirectory(std::string_view outer, std::string_view inner) {
    return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/';
}

}  // namespace

std::string_view toString(AppPathError error) noexcept {
    return error == AppPathError::systemAppNotAllowed ? "systemAppNotAllowed" : "unsupportedAppPath";
}

std::variant<std::string, AppPathError> normalize(std::string_view path) {
    path = text::trimWhiteSpace(path);
    if (path.empty() || path.size() > maximumPathBytes) return AppPathError::unsupportedAppPath;
    if (hasControlCharacter(path)) return AppPathError::unsupportedAppPath;
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // A path of slashes alone is empty by now, so the size test must come before front().
    if (path.size() <= 1 || path.front() != '/') return AppPathError::unsupportedAppPath;
    std::size_t start = 1;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        std::string_view component = path.substr(start, end - start);
        // Trailing slashes are already gone, so an empty component means a doubled slash, as in
        // "/a//b".
        if (component.empty() || component == "." || component == "..") return AppPathError::unsupportedAppPath;
        start = end + 1;
    }
    if (inSystemLocation(path)) return AppPathError::systemAppNotAllowed;
    return std::string(path);
}

// Works in both directions: "/A" and "/A/B" match in either order, while "/A" and "/AB" do not.
// Case counts here.
bool contains(std::string_view container, std::string_view path) noexcept {
    return path == container || isPrefixDirectory(container, path) || isPrefixDirectory(path, container);
}

bool validPolicy(const std::vector<std::string>& apps) {
    if (apps.size() > maximumApps) return false;
    std::unordered_set<std::string_view> seen;
    for (const auto& app : apps) {
        auto normal = normalize(app);
        const auto* text = std::get_if<std::string>(&normal);
        // An entry such as "/A/" is refused because it normalizes to "/A".
        if (text == nullptr || *text != app) return false;
        if (!seen.insert(app).second) return false;
    }
    return true;
}

}  // namespace ambrel::apps
