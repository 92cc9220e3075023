/*
 * Tests readJson against the nlohmann parser, which supplies the expected answer, so no expected
 * documents are written out. strictLibrary narrows the library's answer to the stricter rules of
 * the reader, and expectSameAsLibrary demands that both refuse a text or both build the same tree.
 * The texts are a list of small cases, followed by very deep nesting and very long strings.
 */
#include "Brisko/JsonReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Brisko::readJson;

// The library's reading without the leniencies the reader refuses: a
// leading byte-order mark, a NUL (the library's end of text) and an object
// with two equal keys, which its parser callback shows.
nlohmann::json strictLibrary(const std::string& text) {
    if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string::npos)
        return nlohmann::json::value_t::discarded;
    // Holds one list of keys for each object still open, innermost last, so a key may recur at
    // another level. In {"a":1,"b":{"a":2}} the lists are a, b and, separately, a.
    std::vector<std::vector<std::string>> keys;
    bool duplicate = false;
    // The final false argument turns a syntax error into a discarded value instead of an
    // exception, the same form the other refusals take.
    auto reference = nlohmann::json::parse(
        text.begin(), text.end(),
        [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
            using Event = nlohmann::json::parse_event_t;
            if (event == Event::object_start) keys.emplace_back();
            if (event == Event::object_end) keys.pop_back();
            if (event == Event::key) {
                const auto& key = parsed.get_ref<const std::string&>();
                auto& seen = keys.back();
                if (std::find(seen.begin(), seen.end(), key) != seen.end()) duplicate = true;
                seen.push_back(key);
            }
            // Returning true keeps the value; false would drop it from the document being
            // compared.
            return true;
        },
        false);
    if (duplicate) return nlohmann::json::value_t::discarded;
    return reference;
}

// The library's answer and the reader's must be the same document, down to
// the kind of each number, or both refusals. The walk needs no recursion, so
// it also compares documents nested too deep for operator== and dump().
void expectSameAsLibrary(const std::string& text) {
    auto reference = strictLibrary(text);
    auto read = readJson(text);
    // A failed ASSERT leaves just this function, so the caller still goes on to its next text.
    ASSERT_EQ(read.has_value(), !reference.is_discarded()) << text;
    if (!read) return;
    // Two stacks are pushed and popped in step, so their tops refer to the same place in both
    // trees. They hold pointers into the documents, which must not change during the walk.
    std::vector<const nlohmann::json*> mine{&*read}, theirs{&reference};
    while (!mine.empty()) {
        const auto* a = mine.back();
        const auto* b = theirs.back();
        mine.pop_back();
        theirs.pop_back();
        // operator== would take 1, 1u and 1.0 alike; the decoders do not.
        ASSERT_EQ(a->type(), b->type()) << text;
        // The loop below tests just the end of the first container, so equal sizes keep the second
        // iterator in range.
        ASSERT_EQ(a->size(), b->size()) << text;
        if (!a->is_structured()) {
            // Comparing the text also tells -0.0 from 0.0, which compare equal as numbers.
            ASSERT_EQ(a->dump(), b->dump()) << text;
            continue;
        }
        // Objects are stored sorted by key, so equal documents line up pair by pair whatever the
        // order in the text.
        for (auto i = a->begin(), j = b->begin(); i != a->end(); ++i, ++j) {
            if (a->is_object()) {
                ASSERT_EQ(i.key(), j.key()) << text;
            }
            mine.push_back(&*i);
            theirs.push_back(&*j);
        }
    }
}

TEST(JsonReader, ReadsWhatTheJsonLibraryReads) {
    // Several texts sit on either side of a limit: 18446744073709551615 still fits an unsigned
    // 64-bit integer and the next number becomes a float; 300 nines fit a double and 400 do not;
    // 1e-400 shrinks to zero but 1e400 is refused. Texts with a NUL inside need an explicit
    // length, as {"a":1}, a NUL and "trailing" make 7 + 1 + 8 = 16 bytes. The test checks
    // agreement alone, not which group a text is listed in.
    const std::vector<std::string> texts = {
        // accepted
        R"({})", R"([])", R"("s")", R"(0)", R"(-0)", R"(-0.0)", R"(1e5)", R"(-1.25E-3)", R"(1e-400)", R"(1E+2)",
        R"(18446744073709551615)", R"(18446744073709551616)", R"(9223372036854775807)", R"(-9223372036854775808)",
        R"(-9223372036854775809)", R"(00000)", std::string(300, '9'), " \t\r\n{ \"a\" : [ 1 , true , null ] }\n",
        R"({"a":1,"b":{"a":{"a":[]}},"c":{"a":{"x":3}}})", R"({"":0,"\u0000k":"\u0000"})",
        R"({"s":"\"\\\/\b\f\n\r\t\u0041\u00e9\u20AC\ud83d\ude00\uDBFF\uDFFF"})",
        "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\xED\x9F\xBF\xEE\x80\x80\"",
        "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",
        // refused, where the library takes them: two readers could read another frame
        R"({"a":1,"a":1})", R"({"a":1,"b":2,"a":[2]})", R"({"x":[{"k":1,"k":2}]})", R"({"a":1,"\u0061":2})",
        "\xEF\xBB\xBF{\"a\":1}", std::string("{\"a\":1}\0trailing", 16), std::string("{\"a\":1}\0", 8),
        // refused
        "", " ", "\xEF\xBB", "\xEF\xBB\xBF", " \xEF\xBB\xBF{}", R"({)", R"({"a"})", R"({"a":})", R"({"a":1,})",
        R"([1,])", R"([,1])", R"({,})", R"({a:1})", R"({'a':1})", R"({"a":01})", R"(-01)", R"(1.)", R"(.5)", R"(1e)",
        R"(1e+)", R"(+1)", R"(-)", R"(--1)", R"(tru)", R"(nul)", R"(falsey)", R"(True)", R"({"a":1} x)", R"({} {})",
        R"([1]])", R"({"a":1]})", R"([1})", R"("\x")", R"("\u12")", R"("\u12G4")", R"("\ud83d")", R"("\ude00")",
        R"("\ud83d\u0041")", R"("\ud83d\n")", R"("\ud83dx")", "\"\x01\"", "\"\x1F\"", "\"\x7F\"", "\"\xC0\xAF\"",
        "\"\xC1\xBF\"", "\"\xE0\x80\xAF\"", "\"\xED\xA0\x80\"", "\"\xF0\x80\x80\x80\"", "\"\xF4\x90\x80\x80\"",
        "\"\xF5\x80\x80\x80\"", "\"\xC3\"", "\"\xE2\x82\"", "\"\xFF\"", "\"\x80\"", "1e400", "-1.5e309",
        std::string(400, '9'), R"("unterminated)", R"([1 2])", R"({"a" 1})", std::string("[\"a\0\"]", 6),
        std::string("[1,\0 2]", 7), "\f1", "1\v", "{\"a\":1}\xEF\xBB\xBF"};
    for (const auto& text : texts) expectSameAsLibrary(text);
}

TEST(JsonReader, DeepNestingAndHugeStrings) {
    // At 100,000 levels a reader that calls itself for each level could run out of stack.
    for (std::size_t depth : {1000u, 100000u}) {
        expectSameAsLibrary(std::string(depth, '[') + std::string(depth, ']'));
        // One bracket short, so the error shows after all levels have been opened and the partly
        // built tree has to be given up.
        expectSameAsLibrary(std::string(depth, '[') + std::string(depth - 1, ']'));
        std::string objects;
        // The same key on each level is not a duplicate, because each object has its own set of
        // keys.
        for (std::size_t i = 0; i < depth; ++i) objects += R"({"a":)";
        expectSameAsLibrary(objects + "1" + std::string(depth, '}'));
    }
    // 1 << 20 is 1,048,576 characters. The second string below has escapes between two such runs,
    // so it decodes to 2,097,152 bytes plus two for the letter and one for the line break.
    const std::string huge(1 << 20, 'x');
    expectSameAsLibrary("[\"" + huge + "\",\"" + huge + "\\u00e9\\n" + huge + "\"]");
    // Here the text ends inside the string, so the whole run is read before the refusal.
    expectSameAsLibrary("[\"" + huge);
}

}  // namespace
