/*
 * Works out who the running user is on disk and swaps the process image with one environment
 * variable changed. homeFolder prefers an absolute HOME and falls back to lookupHome, while
 * environmentHome reads HOME alone. The database query is passed in as a function, so the
 * buffer-growing loop works with anything shaped like getpwuid_r. Failures come back as values,
 * with an errno where the system gave one.
 */
#include "platform/UserAccount.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace platform {

std::string UserAccountError::describe() const {
    switch (kind) {
        case UserAccountErrorKind::permissionDenied:
            return "permission denied";
        case UserAccountErrorKind::notFound:
            return "not found";
        case UserAccountErrorKind::invalidData:
            return "invalid data";
        case UserAccountErrorKind::system:
            break;
    }
    return "os error " + std::to_string(systemError) + ": " + std::strerror(systemError);
}

HomeResult lookupHome(uid_t uid, const PasswdLookup& lookup) {
    std::vector<char> buffer(passwdBufferStart);
    for (;;) {
        // The record's strings point into buffer, and growing it may move its storage, so each
        // round starts with a fresh record.
        struct passwd record {};
        struct passwd* found = nullptr;
        const int status = lookup(uid, &record, buffer.data(), buffer.size(), &found);
        if (status == ERANGE) {
            // The size is tested before doubling: 1,024 doubles ten times to 1,048,576, and ERANGE
            // at that size ends the loop.
            if (buffer.size() >= passwdBufferLimit) return {std::nullopt, {UserAccountErrorKind::system, ERANGE}};
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (status != 0) return {std::nullopt, {UserAccountErrorKind::system, status}};
        // getpwuid_r reports an unknown uid as status 0 with a null result, so this case can't be
        // told from the status.
        if (found == nullptr || found->pw_dir == nullptr) return {std::nullopt, {UserAccountErrorKind::notFound, 0}};
        // Copied because pw_dir points into buffer, which is gone once the function returns.
        std::string home = found->pw_dir;
        if (home.empty() || home.front() != '/') return {std::nullopt, {UserAccountErrorKind::invalidData, 0}};
        return {std::move(home), {}};
    }
}

std::optional<std::string> homeFolder(const PasswdLookup& lookup) {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') return std::string(home);
    return lookupHome(::getuid(), lookup).home;
}

std::optional<std::string> environmentHome() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
    return std::nullopt;
}

std::optional<std::string> executablePath(UserAccountError* error) {
    std::error_code failure;
    auto path = std::filesystem::read_symlink("/proc/self/exe", failure);
    if (failure || path.empty()) {
        if (error != nullptr) *error = {UserAccountErrorKind::system, failure ? failure.value() : ENOENT};
        return std::nullopt;
    }
    return path.string();
}

UserAccountError execReplacing(const std::string& executable, const std::vector<std::string>& arguments,
                               const std::string& name, const std::string& value) {
    std::vector<std::string> environment;
    const std::string prefix = name + "=";
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        // The prefix includes "=", so setting HOME drops "HOME=/a" but keeps "HOMEPAGE=x".
        if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0) environment.emplace_back(*entry);
    }
    environment.push_back(prefix + value);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // Pointers are taken only once environment is complete, since adding a string could move the
    // earlier ones.
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    ::execve(executable.c_str(), argv.data(), envp.data());
    // Reached only when execve failed, as success never returns here.
    return {UserAccountErrorKind::system, errno};
}

}  // namespace platform
