// The helper's reduced build must answer every site request byte for byte as
// the host's build does. The reduced build lives in its own program, since
// both builds define the same C functions.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ambrel/tests/SiteTestSupport.h"

// POSIX leaves it to the program to declare this variable. It is handed to the spawned program,
// which thus inherits the test's environment.
extern char** environ;

namespace {

// Requests travel one per line, so none may contain a raw newline; it would split one request into
// two. The list mixes accepted, refused and malformed requests, because error answers must agree
// as well.
const std::vector<std::string> requests = {
    R"({"op":"validate","sites":["example.com","example.co.uk"],"hosts":["www.example.com","a.example.co.uk"]})",
    R"({"op":"validate","sites":["www.example.com"],"hosts":[]})",
    R"({"op":"validate","sites":["example.com"]})",
    R"({"op":"normalize","url":"  HTTPS://News.Example.CO.UK.:443/a/../b?q=1#x "})",
    R"({"op":"normalize","url":"http://xn--e1afmkfd.xn--p1ai:443/"})",
    "{\"op\":\"normalize\",\"url\":\"\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84\"}",
    R"({"op":"normalize","url":"ftp://example.com"})",
    R"({"op":"effectivePolicy","config":{},"sites":["b.com","a.com"],"hosts":["x.a.com"],"now":1700000000})",
    R"({"op":"effectivePolicy","config":{"fetchedAt":1,"managed":["m.com"],"managedHosts":["w.m.com"],"veto":[]},"sites":[],"hosts":[],"now":604800})",
    R"({"op":"effectivePolicy","config":{"fetchedAt":1},"sites":[],"hosts":[],"now":1.5})",
    R"({"op":"containsApp","container":"/Applications/VelkoVPN.app","path":"/Applications/VelkoVPN.app/Contents"})",
    R"({"op":"normalizeApp","path":" /Applications/Tool.app/ "})",
    R"({"op":"normalizeApp","path":"/System/Applications/Mail.app"})",
    R"({"op":"normalizeApp","path":"relative/Tool.app"})",
    R"({"op":"validateApps","apps":["/Applications/A.app","/Applications/B.app"]})",
    R"({"op":"validateApps","apps":["/Applications/A.app","/Applications/A.app"]})",
    R"({"op":"Validate","sites":[],"hosts":[]})",
    R"([1,2,3])",
    "not json",
    "\xFF",
};

// Writes the requests to a file, lets the other program answer them into a second file, then
// compares each line with the answer computed in this process.
TEST(Builds, HelperBuildAnswersLikeTheHostBuild) {
    // The process id keeps test runs at the same time out of each other's folder.
    auto folder = std::filesystem::temp_directory_path() / ("ambrel-builds-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    auto input = (folder / "requests").string(), output = (folder / "answers").string();
    {
        // The inner block closes the file, so all requests are flushed before the child starts
        // reading.
        std::ofstream file(input, std::ios::binary);
        for (const auto& request : requests) file << request << '\n';
    }
    std::string probe = AMBREL_SITES_PROBE;
    // The argument list must hold writable pointers and end with a null. The strings it points
    // into have to stay alive until the spawn call.
    std::vector<char*> argv{probe.data(), input.data(), output.data(), nullptr};
    pid_t child = 0;
    // posix_spawn returns an error number directly, with 0 for success.
    ASSERT_EQ(posix_spawn(&child, probe.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit status has meaning only if the child exited normally, so that is tested first.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::ifstream answers(output, std::ios::binary);
    std::string line;
    for (const auto& request : requests) {
        ASSERT_TRUE(std::getline(answers, line)) << request;
        EXPECT_EQ(line, ambrel_test::sites(request)) << request;
    }
    // A further line would mean more answers than requests, which the loop alone would miss.
    EXPECT_FALSE(std::getline(answers, line));
    std::filesystem::remove_all(folder);
}

}  // namespace
