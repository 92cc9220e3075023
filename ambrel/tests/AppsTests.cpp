/*
 * Checks the app-path operations by sending JSON requests and comparing the answer text exactly.
 * Normalizing a single path yields either the cleaned path or a named error. Containment and list
 * validation yield true or false, and a request with a missing or wrongly typed argument yields
 * null. List validation depends on the normal form: an entry that normalizing would change is
 * refused, not repaired.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "ambrel/tests/SiteTestSupport.h"

namespace {

using ambrel_test::jsonArray;
using ambrel_test::sites;

// The encoder escapes quotes and control characters, so a tab in a path reaches the rule intact.
// It throws on text that is not UTF-8, so rows must hold valid UTF-8.
std::string normalizeApp(const std::string& path) {
    return sites(nlohmann::json{{"op", "normalizeApp"}, {"path", path}}.dump());
}

// Expected answers go through the JSON encoder too, which keeps non-ASCII paths comparable byte
// for byte.
std::string pathAnswer(const std::string& path) { return nlohmann::json{{"path", path}}.dump(); }
const std::string unsupported = R"({"error":"unsupportedAppPath"})";
const std::string systemApp = R"({"error":"systemAppNotAllowed"})";

// White space around the path and slashes at its end are removed, then the rest is judged. Empty,
// "." and ".." components are refused, not resolved. System folders match without regard to case
// and by whole component: "/USR/local/bin/tool" is refused, but "/usrlocal/X.app" passes.
// "/Library" itself and "/Library/Apple" are refused, while "/Library/Tools/X.app" is allowed.
TEST(AppPaths, Normalize) {
    struct Case {
        std::string path;
        std::string answer;
    } cases[] = {
        {" /Applications/Tool.app/ ", pathAnswer("/Applications/Tool.app")},
        {"\xE3\x80\x80/Applications/Tool.app///\n", pathAnswer("/Applications/Tool.app")},
        {"/Users/me/Apps/Caf\xC3\xA9.app", pathAnswer("/Users/me/Apps/Caf\xC3\xA9.app")},
        {"/a", pathAnswer("/a")},
        {"/Library/Tools/X.app", pathAnswer("/Library/Tools/X.app")},
        {"/usrlocal/X.app", pathAnswer("/usrlocal/X.app")},
        {"/Applications/.hidden.app", pathAnswer("/Applications/.hidden.app")},
        {"Applications/Tool.app", unsupported},
        {"/", unsupported},
        {"//", unsupported},
        {"", unsupported},
        {"   ", unsupported},
        {"/Applications//Tool.app", unsupported},
        {"/Applications/./Tool.app", unsupported},
        {"/Applications/../Tool.app", unsupported},
        {"/Applications/..", unsupported},
        {"/Applications/Tool\t.app", unsupported},
        {"/Applications/Tool\x7F.app", unsupported},
        {"/Applications/Tool\xC2\x85.app", unsupported},
        {"/Applications/Tool\xC2\x9F.app", unsupported},
        {"/System/Applications/Mail.app", systemApp},
        {"/USR/local/bin/tool", systemApp},
        {"/private/tmp/X.app", systemApp},
        {"/Library", systemApp},
        {"/library/", systemApp},
        {"/Library/Apple/X.app", systemApp},
        {"/tmp", systemApp},
        {"/Var/x", systemApp},
        {"/etc/x", systemApp},
        {"/dev/x", systemApp},
        {"/bin/sh", systemApp},
        {"/sbin/x", systemApp},
    };
    for (const auto& c : cases) EXPECT_EQ(normalizeApp(c.path), c.answer) << c.path;
    // A path that is missing or not a string makes the request malformed, which gives null and not
    // an error object.
    EXPECT_EQ(sites(R"({"op":"normalizeApp"})"), "null");
    EXPECT_EQ(sites(R"({"op":"normalizeApp","path":["/a"]})"), "null");
}

TEST(AppPaths, LengthLimitAfterTrimming) {
    // One slash and 1023 letters make 1024, the longest path accepted. With two spaces on each
    // side it is 1028 long and still passes, since trimming comes before the count.
    std::string longest = "/" + std::string(1023, 'a');
    EXPECT_EQ(normalizeApp("  " + longest + "  "), pathAnswer(longest));
    EXPECT_EQ(normalizeApp(longest + "a"), unsupported);
    // The limit counts the slashes that are removed afterwards.
    EXPECT_EQ(normalizeApp(longest + "/"), unsupported);
}

// The question is symmetric: the answer is true when the paths are equal or when one starts with
// the other plus "/". That slash keeps "/Applications/Tool" from containing
// "/Applications/Tool.app". An empty container becomes "/" and so matches "/x" but not "x". Case
// counts here, unlike in the system folder check.
TEST(AppPaths, Containment) {
    struct Case {
        const char* container;
        const char* path;
        const char* answer;
    } cases[] = {
        {"/Applications/Tool.app", "/Applications/Tool.app/Contents/MacOS/Tool", "true"},
        {"/Applications/Tool.app/Contents/MacOS/Tool", "/Applications/Tool.app", "true"},
        {"/Applications/Tool.app", "/Applications/Tool.app", "true"},
        {"/Applications/Tool", "/Applications/Tool.app", "false"},
        {"/Applications/Tool.app", "/Applications/tool.app", "false"},
        // Bytes as given: the trailing slash makes the container the path plus "/".
        {"/Applications/Tool.app/", "/Applications/Tool.app", "true"},
        {"/Applications/Tool.app/", "/Applications/Tool.app/x", "false"},
        {"", "/x", "true"},
        {"", "x", "false"},
        {"", "", "true"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sites(nlohmann::json{{"op", "containsApp"}, {"container", c.container}, {"path", c.path}}.dump()),
                  c.answer)
            << c.container << " " << c.path;
    }
    EXPECT_EQ(sites(R"({"op":"containsApp","path":"/a"})"), "null");
    EXPECT_EQ(sites(R"({"op":"containsApp","container":"/a","path":null})"), "null");
}

TEST(AppPaths, ValidateLists) {
    // Takes raw JSON text so that the tests can also send lists of the wrong type.
    auto request = [](const std::string& apps) { return R"({"op":"validateApps","apps":)" + apps + "}"; };
    auto app = [](int i) { return "/Applications/App" + std::to_string(i) + ".app"; };
    EXPECT_EQ(sites(request("[]")), "true");
    EXPECT_EQ(sites(request(jsonArray(64, app))), "true");
    // The paths differ from one another, so only the count can refuse this list: 64 is the most
    // allowed.
    EXPECT_EQ(sites(request(jsonArray(65, app))), "false");
    EXPECT_EQ(sites(request(R"(["/Applications/A.app","/Applications/A.app"])")), "false");
    // Duplicates are found by exact bytes, so names that differ in case are two apps.
    EXPECT_EQ(sites(request(R"(["/Applications/A.app","/Applications/a.app"])")), "true");
    EXPECT_EQ(sites(request(R"(["/Applications/A.app/"])")), "false");
    EXPECT_EQ(sites(request(R"([" /Applications/A.app"])")), "false");
    EXPECT_EQ(sites(request(R"(["/System/A.app"])")), "false");
    EXPECT_EQ(sites(request(R"(["/Applications/./A.app"])")), "false");
    // A wrongly typed entry spoils the whole request and gives null, while a badly formed path
    // gives false.
    EXPECT_EQ(sites(request(R"(["/Applications/A.app",7])")), "null");
    EXPECT_EQ(sites(request("\"/Applications/A.app\"")), "null");
    EXPECT_EQ(sites(R"({"op":"validateApps"})"), "null");
}

}  // namespace
