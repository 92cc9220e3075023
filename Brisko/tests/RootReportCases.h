#pragma once
// The files that a reader of a report root publishes must refuse, each made
// at the report's path around a document that would otherwise read: another
// user's file, a link to root's file elsewhere, and a file over 4 KiB.
// Making them needs root (the first is chowned away).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace Brisko::testing {

struct HostileReport {
    const char* name;
    std::function<void()> make;
};

inline std::vector<HostileReport> hostileReports(const std::filesystem::path& path,
                                                 const std::filesystem::path& elsewhere, const std::string& good) {
    return {
        {"another user's file",
         [=] {
             std::ofstream(path) << good;
             ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
         }},
        {"a link to root's file",
         [=] {
             std::ofstream(elsewhere) << good;
             std::filesystem::create_symlink(elsewhere, path);
         }},
        {"a file over 4 KiB", [=] { std::ofstream(path) << good << std::string(5000, ' '); }},
    };
}

}  // namespace Brisko::testing
