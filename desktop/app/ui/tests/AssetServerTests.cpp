/*
 * Checks lookup, fallback, policy and decompression against the real compiled-in table. Expected
 * keys, types and sizes are read from table() and compared with what file() and answer() return.
 * The fixed counts and the literal policy do not follow the table, so they have to be updated by
 * hand when files or directives change.
 */
#include "desktop/app/ui/AssetServer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/app/ui/AssetTable.h"

namespace wrenfield::assets {
namespace {

const PolicyOrigins origins{"https://api.example.test", "https://insights.example.test"};

TEST(AssetServer, EveryEntryDecompressesToItsRecordedSize) {
    ASSERT_EQ(table().size(), 20u);
    // The windows' icon is the 512 px drawing, under its fixed key.
    const auto icon = file("/window-icon.png");
    ASSERT_TRUE(icon);
    // A PNG file opens with the byte 0x89 and then these three letters, so the comparison starts
    // at offset 1.
    EXPECT_EQ(icon->substr(1, 3), "PNG");
    for (const auto& asset : table()) {
        const auto body = file(asset.key);
        ASSERT_TRUE(body) << asset.key;
        EXPECT_EQ(body->size(), asset.size) << asset.key;
        // Brotli can make a file that is already compressed slightly longer, hence the 64 bytes of
        // slack.
        EXPECT_LT(asset.brotli.size(), asset.size + 64) << asset.key;
    }
}

TEST(AssetServer, PathsThatNameNoFileGetThePageWithItsPolicy) {
    // These reach the page by different routes: "//" loses both slashes and becomes index.html,
    // "/index" hits once ".html" is added, and "/%zz" keeps its bad escape and misses until the
    // last lookup.
    const char* paths[] = {"",          "/",      "/index.html", "/settings", "/assets/missing.png",
                           "/%2e%2e/x", "/index", "/%zz",        "/assets/",  "//"};
    for (const char* path : paths) {
        const auto response = answer(path, origins);
        ASSERT_TRUE(response) << path;
        EXPECT_EQ(response->content_type, "text/html") << path;
        EXPECT_NE(response->body.find("<div id=\"app\"></div>"), std::string::npos) << path;
        ASSERT_TRUE(response->content_security_policy) << path;
    }
}

TEST(AssetServer, ThePolicyNamesTheScriptHashTheTwoOriginsAndNothingElse) {
    const auto policy = content_security_policy(origins);
    ASSERT_EQ(script_hashes().size(), 1u);
    // Compares the whole string, so a reordered or extra directive fails too.
    EXPECT_EQ(policy, "default-src 'self'; script-src 'self' " + std::string(script_hashes()[0]) +
                          "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src "
                          "https://api.example.test https://insights.example.test; object-src 'none'; base-uri "
                          "'none'; frame-src 'none'");
    EXPECT_EQ(policy.find("ipc:"), std::string::npos);
    EXPECT_EQ(policy.find("http://"), std::string::npos);
    EXPECT_NE(content_security_policy({}).find("connect-src 'none'"), std::string::npos);
}

TEST(AssetServer, FilesAreServedWithTheirTypesAndNoPolicy) {
    int scripts = 0, sheets = 0;
    for (const auto& asset : table()) {
        // The page must carry a policy, which the loop below forbids, so it is left out.
        if (asset.key == "/index.html") continue;
        const auto response = answer(asset.key, origins);
        ASSERT_TRUE(response) << asset.key;
        EXPECT_EQ(response->content_type, asset.content_type);
        EXPECT_FALSE(response->content_security_policy) << asset.key;
        EXPECT_EQ(response->body, *file(asset.key));
        scripts += asset.content_type == "text/javascript";
        sheets += asset.content_type == "text/css";
        // A trailing slash names the same file.
        EXPECT_EQ(answer(std::string(asset.key) + "/", origins)->content_type, asset.content_type);
    }
    EXPECT_EQ(scripts, 1);
    EXPECT_EQ(sheets, 2);
}

TEST(AssetServer, ThePageReferencesItsTaggedScriptAndSheet) {
    const auto page = file("/index.html");
    ASSERT_TRUE(page);
    for (const auto& asset : table()) {
        if (asset.content_type == "text/javascript" || asset.key.starts_with("/assets/index-")) {
            EXPECT_NE(page->find(std::string(asset.key)), std::string::npos) << asset.key;
        }
    }
    // The closing bracket limits this to a script tag without attributes, so one with a "src"
    // passes. The search for "<style" has no bracket and also finds tags with attributes.
    EXPECT_EQ(page->find("<script>"), std::string::npos);
    EXPECT_EQ(page->find("<style"), std::string::npos);
}

}  // namespace
}  // namespace wrenfield::assets
