/*
 * Holds the two request readers against nlohmann::json and against each other. readBorrowedRequest
 * builds a tree of RequestValue nodes whose strings are views, so the tests keep both the text and
 * the BorrowedRequest alive while they look at it. readFlatRequest takes a narrower set of texts,
 * and where it succeeds its members must match the tree's. Expected answers mostly come from
 * parsing the same text with the library rather than from written-out values.
 */
#include "ambrel/RequestReader.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using ambrel::sites::BorrowedRequest;
using ambrel::sites::FlatRequest;
using ambrel::sites::readBorrowedRequest;
using ambrel::sites::readFlatRequest;
using ambrel::sites::RequestValue;
using Kind = RequestValue::Kind;

// Gives only the verdict: the request and its views end with this call, so tests that look at
// values read into a BorrowedRequest of their own.
bool accepts(const std::string& text) {
    BorrowedRequest request;
    return readBorrowedRequest(text, request);
}

// Copies the views into owned strings so they can be compared with the library's lists. The
// pointer is dereferenced unchecked, so the member must exist.
std::vector<std::string> strings(const RequestValue* list) { return {list->views.begin(), list->views.end()}; }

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
        EXPECT_EQ(accepts(text), nlohmann::json::accept(text)) << text;
    }
    // The library passes over a byte-order mark; requests never carry one.
    EXPECT_FALSE(accepts("\xEF\xBB\xBF{}"));
}

// Strings are scanned many bytes at a time: a byte that ends the plain run
// must be found at every offset of a long string.
TEST(RequestReader, FindsEveryStoppingByteAtEveryOffset) {
    // Each entry takes its turn inside the string, and some are legal there. A lone backslash
    // joins the b after it into the escape \b, and offset stops at 39 so that at least one b
    // follows.
    const std::vector<std::string> stops = {"\"", "\\n", "\\", "\x01", "\x1F", "\x7F", "\xC3\xA9", "\xFF", "/", "\x80"};
    for (std::size_t offset = 0; offset < 40; ++offset) {
        for (const auto& stop : stops) {
            // The filler is 40 bytes in total: at offset 5 there are five a's, the stop, then 35
            // b's, so the stop moves while the filler keeps its length.
            const std::string text = "[\"" + std::string(offset, 'a') + stop + std::string(40 - offset, 'b') + "\"]";
            const bool accepted = nlohmann::json::accept(text);
            BorrowedRequest read;
            ASSERT_EQ(readBorrowedRequest(text, read), accepted) << text;
            if (!accepted) continue;
            const std::string expected = nlohmann::json::parse(text)[0];
            ASSERT_EQ(strings(&read.value), std::vector<std::string>{expected}) << text;
        }
    }
}

TEST(RequestReader, NestingStopsAt128Levels) {
    // Arrays and objects are both tried, because each kind must count as a level.
    for (int depth : {127, 128, 129, 5000}) {
        std::string text = std::string(static_cast<std::size_t>(depth), '[') + std::string(depth, ']');
        EXPECT_EQ(accepts(text), depth <= 128) << depth;
        std::string objects;
        // Depth 2 gives {"a":{"a":1}}: the innermost value is a number and adds no level.
        for (int i = 0; i < depth; ++i) objects += R"({"a":)";
        objects += "1" + std::string(static_cast<std::size_t>(depth), '}');
        EXPECT_EQ(accepts(objects), depth <= 128) << depth;
    }
}

TEST(RequestReader, KeepsTheMembersOfTheRequestAndOfObjectsDirectlyInIt) {
    BorrowedRequest request;
    ASSERT_TRUE(readBorrowedRequest(
        R"({"op":"validate","n":7,"neg":-3,"zero":-0,"frac":1.0,"big":18446744073709551616,"max":18446744073709551615,)"
        R"("flag":true,"sites":["a.com","\u00e9.com"],"mixed":["a",1],"config":{"managed":["b.com"],"deep":{"x":1}},)"
        R"("op":"normalize"})",
        request));
    const RequestValue* value = &request.value;
    ASSERT_EQ(value->kind, Kind::object);
    EXPECT_EQ(value->member("op")->text, "normalize");  // the later of two keys
    EXPECT_EQ(value->member("n")->number, 7u);
    // These are numbers with no unsigned 64-bit value: negative, written with a fraction, or 2^64,
    // one past the largest. kind still says number, so a caller must test number itself before
    // using it. A -0 does read as 0.
    for (const char* key : {"neg", "frac", "big"}) {
        EXPECT_EQ(value->member(key)->kind, Kind::number) << key;
        EXPECT_FALSE(value->member(key)->number) << key;
    }
    EXPECT_EQ(value->member("zero")->number, 0u);
    EXPECT_EQ(value->member("max")->number, 18446744073709551615u);
    EXPECT_TRUE(value->member("flag")->flag);
    EXPECT_EQ(strings(value->member("sites")), (std::vector<std::string>{"a.com", "\xC3\xA9.com"}));
    // onlyStrings is what tells a list of strings from one such as ["a",1], which the reader
    // accepts as JSON all the same.
    EXPECT_TRUE(value->member("sites")->onlyStrings);
    EXPECT_FALSE(value->member("mixed")->onlyStrings);
    const RequestValue* config = value->member("config");
    ASSERT_TRUE(config && !config->members.empty());
    EXPECT_EQ(strings(config->member("managed")), std::vector<std::string>{"b.com"});
    EXPECT_EQ(config->member("deep")->kind, Kind::object);
    EXPECT_TRUE(config->member("deep")->members.empty());  // passed over below the configuration
}

// Each string is a view: into the text for a plain string, into a decoded
// copy for one with escapes or UTF-8.
TEST(RequestReader, ViewsTheTextOrDecodedCopies) {
    const std::string text =
        R"({"sites":["a.com","b\u002ecom","\u00e9.com","","x\"y"],"config":{"managed":["m.com","n\/o"]},"n":["a",1],)"
        R"("s\u0074r":"\u00e9","plain":"p"})";
    const auto reference = nlohmann::json::parse(text);
    BorrowedRequest borrowed;
    ASSERT_TRUE(readBorrowedRequest(text, borrowed));
    // Tells by address whether a view points into text; equal contents would not show whether it
    // is a view of the text or of a copy.
    const auto inText = [&](std::string_view view) {
        return view.data() >= text.data() && view.data() <= text.data() + text.size();
    };
    using Lists = std::tuple<const RequestValue*, const nlohmann::json*, const char*>;
    for (const auto& [value, list, key] : {Lists{&borrowed.value, &reference, "sites"},
                                           Lists{borrowed.value.member("config"), &reference["config"], "managed"}}) {
        EXPECT_EQ(strings(value->member(key)), list->at(key).get<std::vector<std::string>>()) << key;
        for (auto view : value->member(key)->views) {
            EXPECT_EQ(inText(view), text.find("\"" + std::string(view) + "\"") != std::string::npos) << view;
        }
    }
    EXPECT_FALSE(borrowed.value.member("n")->onlyStrings);
    ASSERT_TRUE(borrowed.value.member("str"));
    EXPECT_EQ(borrowed.value.member("str")->text, "\xC3\xA9");
    EXPECT_FALSE(inText(borrowed.value.member("str")->text));
    EXPECT_TRUE(inText(borrowed.value.member("plain")->text));
    EXPECT_TRUE(inText(borrowed.value.members.front().key));
    // Its lists point into it, so it stays where it was read.
    static_assert(!std::is_move_constructible_v<BorrowedRequest>);
    for (const std::string refused : {"[\"a\",", "{\"a\":[\"\\x\"]}", "[\"\xC3\"]"}) {
        EXPECT_FALSE(accepts(refused)) << refused;
    }
}

// The request's own buffer holds a small request; a larger one goes on to
// the heap and still reads whole.
TEST(RequestReader, ReadsWholeBeyondItsBuffer) {
    for (int count : {1, 64, 65, 2000}) {
        std::string list = "[";
        // Every seventh entry, starting with 0, ends in an escaped A and needs decoding, so plain
        // views and decoded copies mix within one list.
        for (int i = 0; i < count; ++i)
            list += (i ? ",\"" : "\"") + std::to_string(i) + (i % 7 ? "" : "\\u0041") + "\"";
        list += "]";
        std::string text = "{";
        for (int member = 0; member < 12; ++member) {
            text += (member ? ",\"m" : "\"m") + std::to_string(member) + "\":{\"a\":" + list + ",\"b\":" + list + "}";
        }
        text += "}";
        const auto reference = nlohmann::json::parse(text);
        BorrowedRequest request;
        ASSERT_TRUE(readBorrowedRequest(text, request)) << count;
        ASSERT_EQ(request.value.members.size(), 12u);
        for (const auto& [key, value] : request.value.members) {
            for (const char* name : {"a", "b"}) {
                ASSERT_EQ(strings(value.member(name)),
                          reference[std::string(key)][name].get<std::vector<std::string>>())
                    << count << key;
            }
        }
    }
}

// The flat reading takes plain strings and lists of them, and leaves every
// other text to the tree; what it reads, it reads as the tree does.
TEST(FlatRequest, ReadsOnlyPlainStringsAndListsOfThemAsTheTreeDoes) {
    std::string eight = "{", nine, names = "[";
    // Entries 0 to 7 build eight, and entry 8 goes to nine with its leading comma. nine must be
    // joined before eight gets its closing brace.
    for (int i = 0; i < 9; ++i) (i == 8 ? nine : eight) += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":\"v\"";
    nine = eight + nine + "}";
    eight += "}";
    for (int i = 0; i < 129; ++i) names += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
    // Cutting at the last comma drops entry 128 and leaves 128 of the 129 names, the longest list
    // the flat reading takes; beyond keeps them all.
    const std::string atMost = "{\"a\":" + names.substr(0, names.rfind(',')) + "]}";
    const std::string beyond = "{\"a\":" + names + "]}";
    const std::vector<std::pair<std::string, bool>> texts = {
        {R"({})", true},
        {" {\"op\" : \"validate\",\t\"sites\":[\"a.com\" ,\"b.com\"]\r\n,\"hosts\":[ ]} ", true},
        {R"({"a":"x","a":["y"],"b":["z"],"b":"w"})", true},  // the later of two keys
        {R"({"":"","~ !#":["a b"]})", true},
        {eight, true},
        {atMost, true},
        // other shapes, left to the tree
        {nine, false},
        {beyond, false},
        {R"({"a":"\u0041"})", false},
        {R"({"\u0061":"x"})", false},
        {R"({"a":["x\/y"]})", false},
        {"{\"a\":\"\xC3\xA9\"}", false},
        {R"({"a":1})", false},
        {R"({"a":true})", false},
        {R"({"a":null})", false},
        {R"({"a":{"b":"c"}})", false},
        {R"({"a":[["x"]]})", false},
        {R"({"a":["x",1]})", false},
        {R"(["a"])", false},
        {R"("a")", false},
        // not JSON
        {R"({"a":"x",})", false},
        {R"({"a":"x"} x)", false},
        {R"({"a":"x"}})", false},
        {R"({"a" "x"})", false},
        {R"({"a":["x",]})", false},
        {R"({"a":["x" "y"]})", false},
        {R"({"a":"x")", false},
        {R"({"a":["x"})", false},
        {R"({"a":"x)", false},
        {"{\"a\":\"\x01\"}", false},
        {"\xEF\xBB\xBF{}", false},
        {"", false},
    };
    for (const auto& [text, flat] : texts) {
        FlatRequest read;
        ASSERT_EQ(readFlatRequest(text, read), flat) << text;
        // A refusal says only that the flat reading does not apply; the text may still be good
        // JSON, so there is nothing to compare.
        if (!flat) continue;
        BorrowedRequest tree;
        ASSERT_TRUE(readBorrowedRequest(text, tree)) << text;
        ASSERT_EQ(read.memberCount(), tree.value.members.size()) << text;
        for (const auto& kept : tree.value.members) {
            const FlatRequest::Member* member = read.member(kept.key);
            // Both sides are looked up by key, so a repeated key compares what the lookups give:
            // for a and b in the third text, the list ["y"] and the string w.
            const RequestValue* value = tree.value.member(kept.key);
            ASSERT_TRUE(member) << text << kept.key;
            // list decides which part of a flat member counts: the names fetched through the
            // request, or text.
            if (member->list) {
                ASSERT_EQ(value->kind, Kind::array) << text << kept.key;
                const auto names = read.names(*member);
                EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()), strings(value)) << text << kept.key;
            } else {
                ASSERT_EQ(value->kind, Kind::string) << text << kept.key;
                EXPECT_EQ(member->text, value->text) << text << kept.key;
            }
        }
    }
}

}  // namespace
