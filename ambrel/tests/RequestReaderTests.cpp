#include "ambrel/RequestReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using ambrel::sites::readRequest;
using ambrel::sites::RequestValue;
using Kind = RequestValue::Kind;

// Whether a text is JSON is nlohmann's call: the reader must agree on every
// one of these, accepted or refused.
TEST(RequestReader, AcceptsExactlyTheTextsTheJsonLibraryAccepts) {
    const std::vector<std::string> texts = {
        R"({})", R"( {"a" : [ "x" , "y" ] } )", "\t{\"a\":1}\r\n", R"([])", R"("s")", R"(0)", R"(-0)", R"(1e5)",
        R"(-1.25E-3)", R"(1e-400)", R"(-0.0000e-999)", R"(1e400)", R"(-1.5e309)", std::string(400, '9'), R"(true)",
        R"(null)", R"({"a":{"b":{"c":[1,{"d":null}]}}})", R"({"s":"\"\\\/\b\f\n\r\t\u0041\u00e9\u20AC\ud83d\ude00"})",
        "{\"s\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}",
        // refused
        "", " ", R"({)", R"({"a"})", R"({"a":})", R"({"a":1,})", R"([1,])", R"({a:1})", R"({'a':1})", R"({"a":01})",
        R"({"a":1.})", R"({"a":.5})", R"({"a":1e})", R"({"a":+1})", R"({"a":-})", R"({"a":tru})", R"({"a":nul})",
        R"({"a":1} x)", R"({} {})", R"({"a":"\x"})", R"({"a":"\u12"})", R"({"a":"\ud83d"})", R"({"a":"\ude00"})",
        R"({"a":"\ud83d\u0041"})", "{\"a\":\"\x01\"}", "{\"a\":\"\x7F\"}", "{\"a\":\"\xC0\xAF\"}",
        "{\"a\":\"\xE0\x80\xAF\"}", "{\"a\":\"\xED\xA0\x80\"}", "{\"a\":\"\xF4\x90\x80\x80\"}", "{\"a\":\"\xC3\"}",
        "{\"a\":\"\xFF\"}", R"({"a":"unterminated)", R"({"a":[1 2]})", R"({"a" 1})"};
    for (const auto& text : texts) {
        EXPECT_EQ(readRequest(text).has_value(), nlohmann::json::accept(text)) << text;
    }
    // The library passes over a byte-order mark; requests never carry one.
    EXPECT_FALSE(readRequest("\xEF\xBB\xBF{}"));
}

// Strings are scanned many bytes at a time: a byte that ends the plain run
// must be found at every offset of a long string, in both readers.
TEST(RequestReader, FindsEveryStoppingByteAtEveryOffset) {
    const std::vector<std::string> stops = {"\"", "\\n", "\\", "\x01", "\x1F", "\x7F", "\xC3\xA9", "\xFF", "/", "\x80"};
    for (std::size_t offset = 0; offset < 40; ++offset) {
        for (const auto& stop : stops) {
            const std::string text = "[\"" + std::string(offset, 'a') + stop + std::string(40 - offset, 'b') + "\"]";
            const bool accepted = nlohmann::json::accept(text);
            auto read = readRequest(text);
            auto borrowed = ambrel::sites::readBorrowedRequest(text);
            ASSERT_EQ(read.has_value(), accepted) << text;
            ASSERT_EQ(borrowed.has_value(), accepted) << text;
            if (!accepted) continue;
            const std::string expected = nlohmann::json::parse(text)[0];
            ASSERT_EQ(read->strings, std::vector<std::string>{expected}) << text;
            ASSERT_EQ(borrowed->value.views, std::vector<std::string_view>{expected}) << text;
        }
    }
}

TEST(RequestReader, NestingStopsAt128Levels) {
    for (int depth : {127, 128, 129, 5000}) {
        std::string text = std::string(static_cast<std::size_t>(depth), '[') + std::string(depth, ']');
        EXPECT_EQ(readRequest(text).has_value(), depth <= 128) << depth;
        std::string objects;
        for (int i = 0; i < depth; ++i) objects += R"({"a":)";
        objects += "1" + std::string(static_cast<std::size_t>(depth), '}');
        EXPECT_EQ(readRequest(objects).has_value(), depth <= 128) << depth;
    }
}

TEST(RequestReader, KeepsTheMembersOfTheRequestAndOfObjectsDirectlyInIt) {
    auto value = readRequest(
        R"({"op":"validate","n":7,"neg":-3,"zero":-0,"frac":1.0,"big":18446744073709551616,"max":18446744073709551615,)"
        R"("flag":true,"sites":["a.com","\u00e9.com"],"mixed":["a",1],"config":{"managed":["b.com"],"deep":{"x":1}},)"
        R"("op":"normalize"})");
    ASSERT_TRUE(value);
    ASSERT_EQ(value->kind, Kind::object);
    EXPECT_EQ(value->member("op")->text, "normalize");  // the later of two keys
    EXPECT_EQ(value->member("n")->number, 7u);
    for (const char* key : {"neg", "frac", "big"}) {
        EXPECT_EQ(value->member(key)->kind, Kind::number) << key;
        EXPECT_FALSE(value->member(key)->number) << key;
    }
    EXPECT_EQ(value->member("zero")->number, 0u);
    EXPECT_EQ(value->member("max")->number, 18446744073709551615u);
    EXPECT_TRUE(value->member("flag")->flag);
    EXPECT_EQ(value->member("sites")->strings, (std::vector<std::string>{"a.com", "\xC3\xA9.com"}));
    EXPECT_TRUE(value->member("sites")->onlyStrings);
    EXPECT_FALSE(value->member("mixed")->onlyStrings);
    const RequestValue* config = value->member("config");
    ASSERT_TRUE(config && !config->members.empty());
    EXPECT_EQ(config->member("managed")->strings, std::vector<std::string>{"b.com"});
    EXPECT_EQ(config->member("deep")->kind, Kind::object);
    EXPECT_TRUE(config->member("deep")->members.empty());  // passed over below the configuration
}

// The borrowed form gives each list as views: into the text for a plain
// string, into a decoded copy for one with escapes or UTF-8, and the same
// answers as readRequest for every other text.
TEST(RequestReader, BorrowedListsViewTheTextOrTheirDecodedCopies) {
    const std::string text =
        R"({"sites":["a.com","b\u002ecom","\u00e9.com","","x\"y"],"config":{"managed":["m.com","n\/o"]},"n":["a",1]})";
    auto plain = readRequest(text);
    auto borrowed = ambrel::sites::readBorrowedRequest(text);
    ASSERT_TRUE(plain && borrowed);
    for (const auto& [value, key] :
         {std::pair{&borrowed->value, "sites"}, std::pair{borrowed->value.member("config"), "managed"}}) {
        const auto& views = value->member(key)->views;
        const auto& strings = (value == &borrowed->value ? &*plain : plain->member("config"))->member(key)->strings;
        EXPECT_EQ(std::vector<std::string>(views.begin(), views.end()), strings) << key;
        for (auto view : views) {
            const bool inText = view.data() >= text.data() && view.data() <= text.data() + text.size();
            EXPECT_EQ(inText, text.find("\"" + std::string(view) + "\"") != std::string::npos) << view;
        }
    }
    EXPECT_FALSE(borrowed->value.member("n")->onlyStrings);
    EXPECT_TRUE(borrowed->value.member("sites")->strings.empty());
    // Moving the request keeps its copies, and so the views, in place.
    auto moved = std::move(*borrowed);
    EXPECT_EQ(moved.value.member("sites")->views[1], "b.com");
    for (const std::string refused : {"[\"a\",", "{\"a\":[\"\\x\"]}", "[\"\xC3\"]"}) {
        EXPECT_FALSE(ambrel::sites::readBorrowedRequest(refused)) << refused;
    }
}

}  // namespace
