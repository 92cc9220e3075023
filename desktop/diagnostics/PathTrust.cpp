/*
 * Walks an absolute folder path from the root with lstat, one component at a time, and returns the
 * first verdict that stops it, or trusted at the end. A link above the product's own folders is
 * followed only if its owner, the folder holding it and every folder of its resolved target pass
 * the checks; the walk then continues from that target. From the own root downwards a link is
 * refused.
 */
#include "desktop/diagnostics/PathTrust.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace pindle {
namespace {

namespace fs = std::filesystem;

bool ours(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

// Nobody but the owner may add or replace entries.
bool closed_to_others(const struct stat& st) {
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX);
}

// A path that leads through something other than a folder counts as missing; other errors, such as
// a denied search, count as failed.
PathTrust from_errno(int error) { return error == ENOENT || error == ENOTDIR ? PathTrust::missing : PathTrust::failed; }

// Every folder on an already resolved path is ours and closed to others.
PathTrust resolved_is_safe(const fs::path& resolved) {
    fs::path current = "/";
    struct stat st {};
    if (::lstat("/", &st) != 0) return from_errno(errno);
    if (!ours(st.st_uid) || !closed_to_others(st)) return PathTrust::untrusted;
    for (const auto& part : resolved.relative_path()) {
        current /= part;
        if (::lstat(current.c_str(), &st) != 0) return from_errno(errno);
        if (!S_ISDIR(st.st_mode) || !ours(st.st_uid) || !closed_to_others(st)) return PathTrust::untrusted;
    }
    return PathTrust::trusted;
}

}  // namespace

PathTrust trust_folder(const fs::path& path, const fs::path& own_root) {
    if (!path.is_absolute()) return PathTrust::untrusted;
    fs::path normal = path.lexically_normal();
    // A trailing slash leaves an empty last component, which would upset the depth count.
    if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
    for (const auto& part : normal) {
        if (part == "..") return PathTrust::untrusted;
    }
    fs::path own = own_root.empty() ? normal : own_root.lexically_normal();
    if (!own.has_filename() && own != own.root_path()) own = own.parent_path();
    // How many leading components lie above the product's own folders.
    std::size_t own_depth = 0;
    // The root counts as one: "/home/u/app" gives 4, so a link at "/home/u", depth 3, may be
    // followed but "app" may not be one. Without an own root, only the last folder is held to
    // this.
    for (auto it = own.begin(); it != own.end(); ++it) ++own_depth;

    fs::path original = "/";
    fs::path current = "/";  // the same place with trusted links resolved
    std::size_t depth = 1;
    struct stat st {};
    for (const auto& part : normal.relative_path()) {
        original /= part;
        ++depth;
        fs::path next = current / part;
        if (::lstat(next.c_str(), &st) != 0) return from_errno(errno);
        bool own_folder = depth >= own_depth;
        if (S_ISLNK(st.st_mode)) {
            if (own_folder) return PathTrust::untrusted;
            // Whoever can write to the parent could replace the link, so both are checked.
            struct stat parent {};
            if (::lstat(current.c_str(), &parent) != 0) return from_errno(errno);
            if (!ours(st.st_uid) || !ours(parent.st_uid) || !closed_to_others(parent)) return PathTrust::untrusted;
            std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(next.c_str(), nullptr), &std::free);
            if (!resolved) return from_errno(errno);
            fs::path target(resolved.get());
            if (auto verdict = resolved_is_safe(target); verdict != PathTrust::trusted) return verdict;
            current = target;
            continue;
        }
        if (!S_ISDIR(st.st_mode)) return PathTrust::untrusted;
        current = next;
    }
    return PathTrust::trusted;
}

}  // namespace pindle
