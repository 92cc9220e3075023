#pragma once
// The running user as the user database records it, and the one way the app
// replaces its own process image: the user's home directory by uid with a
// growing buffer, the one rule for the home folder every per-user path lies
// under, the path of the running executable, and an exec that keeps the
// argument list and changes one environment variable.
//
// Thread safety: lookupHome and executablePath are reentrant; homeFolder and
// environmentHome are as safe as getenv, which holds while nobody changes the
// environment. execReplacing replaces the whole process and only returns on
// failure.
// Failure: every failure is a UserAccountError with its kind and, for a
// system error, the errno; nothing throws.
// Limits: the lookup buffer starts at 1,024 bytes and doubles up to 1 MiB
// (11 sizes); a record that still does not fit is the system error ERANGE.
#include <pwd.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

enum class UserAccountErrorKind { permissionDenied, notFound, invalidData, system };

struct UserAccountError {
    UserAccountErrorKind kind = UserAccountErrorKind::system;
    int systemError = 0;  // errno for UserAccountErrorKind::system

    // "permission denied", "not found", "invalid data", or "os error N: text".
    std::string describe() const;
};

// getpwuid_r's shape, so tests can stand in for the user database.
using PasswdLookup = std::function<int(uid_t, struct passwd*, char*, std::size_t, struct passwd**)>;

struct HomeResult {
    std::optional<std::string> home;
    UserAccountError error;
};

inline constexpr std::size_t passwdBufferStart = 1024;
inline constexpr std::size_t passwdBufferLimit = 1024 * 1024;

// The home field of uid's record. No record or no home field is notFound; an
// empty home or one not starting with "/" is invalidData.
HomeResult lookupHome(uid_t uid, const PasswdLookup& lookup = ::getpwuid_r);

// The user's home folder, decided here for the whole product: HOME when it is
// an absolute path (the app's start-up makes it the user database's home),
// otherwise the user database's home for the real uid, otherwise nothing. An
// empty or relative HOME is passed over, since every path under it would
// depend on the working folder. Read at every call: tests change HOME.
std::optional<std::string> homeFolder(const PasswdLookup& lookup = ::getpwuid_r);

// HOME exactly as the environment holds it, when it is set and not empty,
// relative or not: for the agent's files and the command-line tool, whose
// every location follows HOME as the user set it, never the user database.
std::optional<std::string> environmentHome();

// The running executable, as the kernel reports it.
std::optional<std::string> executablePath(UserAccountError* error = nullptr);

// Replaces the process with `executable`, argv[0] being the executable path
// and the rest `arguments`, and the current environment with `name` set to
// `value`. Returns only on failure, with the errno.
UserAccountError execReplacing(const std::string& executable, const std::vector<std::string>& arguments,
                               const std::string& name, const std::string& value);

}  // namespace platform
