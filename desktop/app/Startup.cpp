/*
 * Settles which user and HOME the process runs with, then reads its mode and URLs from the raw
 * argument list. When HOME is wrong, check_identity replaces the process with a fresh run of the
 * same executable, so the caller goes on only with a matching HOME. The other functions just scan
 * the list and keep no state.
 */
#include "desktop/app/Startup.h"

#include <unistd.h>

#include <cstdlib>

#include "Brisko/Brand.h"
#include "platform/UserAccount.h"

namespace wrenfield::startup {
namespace {

std::string home_message(const platform::UserAccountError& error) {
    return std::string(Brisko::Brand::textKestrowCouldNotRestoreTheCurrent) + ": " + error.describe();
}

}  // namespace

std::optional<std::string> check_identity(const std::vector<std::string>& arguments) {
    const uid_t uid = ::getuid();
    if (uid == 0) return home_message({platform::UserAccountErrorKind::permissionDenied});
    auto looked_up = platform::lookupHome(uid);
    if (!looked_up.home) return home_message(looked_up.error);

    // An unset HOME counts as a mismatch, just like a different one.
    const char* current = std::getenv("HOME");
    if (current != nullptr && *looked_up.home == current) return std::nullopt;

    platform::UserAccountError error;
    auto executable = platform::executablePath(&error);
    if (!executable) return home_message(error);
    // The program name is dropped because the executable is passed separately; the empty check
    // keeps begin() + 1 from running past the end.
    std::vector<std::string> rest(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end());
    return home_message(platform::execReplacing(*executable, rest, "HOME", *looked_up.home));
}

bool is_cleanup_mode(const std::vector<std::string>& arguments) {
    return arguments.size() == 2 && arguments[1] == cleanup_argument;
}

bool is_background(const std::vector<std::string>& arguments) {
    for (const auto& argument : arguments) {
        if (argument == background_argument) return true;
    }
    return false;
}

std::vector<std::string> url_arguments(const std::vector<std::string>& arguments) {
    std::vector<std::string> urls;
    for (const auto& argument : arguments) {
        // A URL of 8,192 bytes is kept and one of 8,193 is skipped silently.
        if (argument.size() <= url_limit && argument.starts_with(url_scheme_prefix)) urls.push_back(argument);
    }
    return urls;
}

}  // namespace wrenfield::startup
