/*
 * Checks how values are turned into JSON and back, without any network. Sample and its nested
 * types list their fields through macros, and tables give the enumerations their raw values; the
 * tests read a valid document, then damaged ones, and write values out again. They fix which
 * inputs are refused, which error kind and path are reported, and how integers, dates, hashes and
 * enumerations behave at their edges.
 */
#include <gtest/gtest.h>

#include <limits>
#include <unordered_set>

#include "api/runtime/Coding.h"

namespace {

enum class Plan { monthly, annual };
// Identifiers cannot start with a digit, hence the underscores; the raw values are the integers 1
// and 24.
enum class Hours { _1, _24 };

struct Member {
    std::string name;
    std::optional<std::string> telegram;
    API_FIELDS(Member, name, telegram)
};

// Mixes required, optional, nested and free-form members, so that one document can reach each
// reading rule.
struct Sample {
    std::int64_t id = 0;
    double created_at = 0;
    bool active = false;
    std::optional<std::int64_t> limit;
    std::vector<Member> members;
    Plan plan = Plan::monthly;
    std::optional<api::JsonObject> extra;
    API_FIELDS(Sample, id, created_at, active, limit, members, plan, extra)
};

}  // namespace

// A specialization cannot be written inside the unnamed namespace, so that is closed here and
// opened again below. The table must come before the first use that needs it.
template <>
struct api::EnumTable<Plan> {
    static constexpr std::array cases{std::pair{Plan::monthly, std::string_view("monthly")},
                                      std::pair{Plan::annual, std::string_view("annual")}};
};
template <>
struct api::EnumTable<Hours> {
    // The second type of the pairs is the raw type, here an integer where Plan has text.
    static constexpr std::array cases{std::pair{Hours::_1, std::int64_t(1)}, std::pair{Hours::_24, std::int64_t(24)}};
};

namespace {

using Kind = api::DecodingError::Kind;

// Leaves out limit and extra, and holds a null and two unlisted keys on purpose. The failure rows
// below start from it, so it has to stay readable.
const char* kValid = R"({"id": 7, "created_at": 1700000000, "active": true,
  "members": [{"name": "a"}, {"name": "b", "telegram": null, "ignored": 1}], "plan": "annual", "unlisted": 3})";

TEST(RuntimeCoding, ReadsRequiredOptionalNestedAndIgnoresUnlistedKeys) {
    auto value = api::fromJson<Sample>(api::Json::parse(kValid));
    EXPECT_EQ(value.id, 7);
    EXPECT_EQ(value.created_at, 1700000000.0);  // a whole number reads into a floating-point member
    EXPECT_TRUE(value.active);
    EXPECT_FALSE(value.limit);
    ASSERT_EQ(value.members.size(), 2u);
    EXPECT_FALSE(value.members[1].telegram);  // null reads as absent
    EXPECT_EQ(value.plan, Plan::annual);
    EXPECT_FALSE(value.extra);
}

TEST(RuntimeCoding, ReadingFailuresNameKeyAndKind) {
    struct Row {
        const char* key;    // set in the valid document
        const char* value;  // JSON text, or null to remove the key
        Kind kind;
        const char* path;
    };
    // Each row changes a single key, so the reported error can only come from that change.
    // 9223372036854775808 is one more than the largest 64-bit signed integer. Paths name nested
    // members with indexes from zero, so "members[1].name" is the second member's name.
    const Row rows[] = {
        {"active", nullptr, Kind::keyNotFound, "active"},
        {"id", "null", Kind::valueNotFound, "id"},
        {"id", "1.5", Kind::typeMismatch, "id"},
        {"id", R"("7")", Kind::typeMismatch, "id"},
        {"id", "9223372036854775808", Kind::numberOutOfRange, "id"},
        // A JSON integer has no fraction or exponent, whatever its value.
        {"id", "1.0", Kind::typeMismatch, "id"},
        {"id", "1e2", Kind::typeMismatch, "id"},
        {"id", "1e30", Kind::typeMismatch, "id"},
        {"created_at", R"("now")", Kind::typeMismatch, "created_at"},
        {"active", "1", Kind::typeMismatch, "active"},
        {"limit", R"("10")", Kind::typeMismatch, "limit"},  // optional, but of the wrong type
        {"members", R"([{"name": "a"}, {"telegram": "x"}])", Kind::keyNotFound, "members[1].name"},
        {"members", "{}", Kind::typeMismatch, "members"},
        {"plan", R"("weekly")", Kind::dataCorrupted, "plan"},
        {"extra", "[1]", Kind::typeMismatch, "extra"},
    };
    for (const auto& row : rows) {
        auto document = api::Json::parse(kValid);
        // A null pointer removes the key, while the text "null" sets a JSON null; for a required
        // member these are two different error kinds.
        if (row.value)
            document[row.key] = api::Json::parse(row.value);
        else
            document.erase(row.key);
        try {
            api::fromJson<Sample>(document);
            ADD_FAILURE() << row.key << " = " << (row.value ? row.value : "(removed)") << " was read";
        } catch (const api::DecodingError& e) {
            EXPECT_EQ(e.kind(), row.kind) << row.key << ": " << e.what();
            EXPECT_EQ(e.codingPath(), row.path) << row.key;
        }
    }
    // The top level must be an object too.
    EXPECT_THROW(api::fromJson<Sample>(api::Json::array()), api::DecodingError);
}

TEST(RuntimeCoding, IntegersAreJsonIntegersOverTheFullRange) {
    EXPECT_EQ(api::fromJson<std::int64_t>(api::Json::parse("5")), 5);
    // Refused although the value is whole, since the number is written with a fraction.
    EXPECT_THROW(api::fromJson<std::int64_t>(api::Json::parse("5.0")), api::DecodingError);
    EXPECT_EQ(api::fromJson<std::int64_t>(api::Json::parse("-9223372036854775808")),
              std::numeric_limits<std::int64_t>::min());
    // Both limits must be read exactly; a detour through double would round 9223372036854775807 up
    // to 9223372036854775808.
    EXPECT_EQ(api::fromJson<std::int64_t>(api::Json::parse("9223372036854775807")),
              std::numeric_limits<std::int64_t>::max());
}

TEST(RuntimeCoding, WritesRequiredMembersAndLeavesAbsentOptionalsOut) {
    Sample value;
    value.id = 1;
    value.members = {{"a", std::nullopt}};
    auto json = api::toJson(value);
    // Required members are written even with their default values, while limit, extra and the
    // nested telegram disappear and do not become null.
    EXPECT_EQ(json, api::Json::parse(
                        R"({"id":1,"created_at":0.0,"active":false,"members":[{"name":"a"}],"plan":"monthly"})"));
    value.limit = 3;
    // A null inside a free-form object is content, so it must survive the round trip, unlike an
    // absent optional member.
    value.extra = api::JsonObject(api::Json::parse(R"({"k":[1,{"x":null}]})"));
    EXPECT_EQ(api::fromJson<Sample>(api::toJson(value)), value);

    // JSON has no way to write infinity, so writing fails instead of putting out something else.
    value.created_at = std::numeric_limits<double>::infinity();
    EXPECT_THROW(api::toJson(value), api::EncodingError);
}

TEST(RuntimeCoding, EqualValuesHashAlike) {
    auto a = api::fromJson<Sample>(api::Json::parse(kValid));
    auto b = a;
    EXPECT_EQ(std::hash<Sample>{}(a), std::hash<Sample>{}(b));
    // Changes a nested optional, so equality has to look inside the vector's elements. The set
    // then keeps a and b, and the second a is dropped as a duplicate.
    b.members[0].telegram = "t";
    EXPECT_NE(a, b);
    std::unordered_set<Sample> set{a, b, a};
    EXPECT_EQ(set.size(), 2u);
}

TEST(RuntimeCoding, EnumerationsCodeByRawValue) {
    EXPECT_EQ(api::rawValue(Hours::_24), 24);
    // An unknown raw value gives an empty result here and no exception; reading one from JSON is
    // an error, as the "weekly" row shows.
    EXPECT_EQ(api::fromRawValue<Hours>(6), std::nullopt);
    EXPECT_EQ(api::fromJson<Hours>(api::Json(24)), Hours::_24);
    EXPECT_EQ(api::toJson(Plan::annual), api::Json("annual"));
    EXPECT_EQ(api::fromRawValue<Plan>("Annual"), std::nullopt);  // case-sensitive
    // The cases come in the order of the table, so index 1 is annual.
    EXPECT_EQ(api::allCases<Plan>()[1], Plan::annual);
}

TEST(RuntimeCoding, DatesAreWholeSecondUtc) {
    // 2024 is a leap year, so 29 February is accepted; the same day in 2023 heads the refused
    // list.
    auto date = api::parseDate("2024-02-29T23:59:58Z");
    ASSERT_TRUE(date);
    EXPECT_EQ(api::formatDate(*date), "2024-02-29T23:59:58Z");
    // The others fail on a fraction of a second, an offset in place of "Z", a space in place of
    // "T", hour 24 and empty text.
    for (const char* bad : {"2023-02-29T00:00:00Z", "2024-01-01T00:00:00.5Z", "2024-01-01T00:00:00+01:00",
                            "2024-01-01 00:00:00Z", "2024-01-01T24:00:00Z", ""})
        EXPECT_FALSE(api::parseDate(bad)) << bad;
    EXPECT_THROW(api::fromJson<api::Date>(api::Json("2024-01-01T00:00:00.123Z")), api::DecodingError);
}

}  // namespace
