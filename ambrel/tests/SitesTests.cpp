/*
 * Exercises the site rules at two levels. Some tests call validHost, validPolicy and
 * Sites::refresh directly, and the others send JSON text through ambrel_test::sites and compare
 * the answer text. plainHost and plainPolicy restate the rules in slow, direct form and serve as
 * the reference for random input. A request that cannot be read or lacks a needed argument gives
 * null, while a readable policy that breaks a rule gives false. Time is passed in as now or as a
 * fetch time, so the tests depend on no clock.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambrel/PublicSuffix.h"
#include "ambrel/Sites.h"
#include "ambrel/tests/SiteTestSupport.h"

namespace {

using ambrel_test::jsonArray;
using ambrel_test::sites;
using namespace ambrel::sites;

std::string label(char c, std::size_t length) { return std::string(length, c); }

TEST(HostRule, AcceptsRegistrableLowerCaseNames) {
    for (std::string host : {"example.com", "www.example.com", "a-b.example.co.uk", "xn--e1afmkfd.xn--p1ai",
                             "x.github.io", "foo.unknowntld", "1.2.3.com"}) {
        EXPECT_TRUE(validHost(host)) << host;
    }
}

// Besides bad characters and hyphens, this covers addresses and names that are themselves public
// suffixes, such as co.uk, which have no registrable domain. The s suffix on the last entry keeps
// the NUL and what follows it in the string.
TEST(HostRule, RefusesMalformedNames) {
    using namespace std::string_literals;
    for (const std::string& host :
         std::vector<std::string>{"", "Example.com", "-a.example.com", "a-.example.com", "a..example.com",
                                  "example.com.", ".example.com", "a_b.example.com", "a b.com", "caf\xC3\xA9.com",
                                  "1.2.3.4", "::1", "[::1]", "com", "co.uk", "github.io", "unknowntld", "a\0.com"s}) {
        EXPECT_FALSE(validHost(host)) << host;
    }
}

TEST(HostRule, LengthLimits) {
    // 63 + 1 + 63 + 1 + 63 + 1 + 57 + 4 = 253 bytes.
    std::string longest = label('a', 63) + "." + label('b', 63) + "." + label('c', 63) + "." + label('d', 57) + ".com";
    ASSERT_EQ(longest.size(), 253u);
    EXPECT_TRUE(validHost(longest));
    EXPECT_FALSE(validHost("e" + longest));
    EXPECT_TRUE(validHost(label('a', 63) + ".com"));
    // This name has 68 bytes in all, so only the label limit can refuse it.
    EXPECT_FALSE(validHost(label('a', 64) + ".com"));
}

// The rules as plainly as they can be written: every byte on its own, every
// host against every site.
bool plainHost(const std::string& host) {
    if (host.empty() || host.size() > maximumHostBytes) return false;
    bool onlyDigits = true;
    std::size_t start = 0;
    // Runs one step past the last byte so that the final label is closed like one followed by a
    // dot. The size test comes first, so host[at] is not judged at that step.
    for (std::size_t at = 0; at <= host.size(); ++at) {
        if (at == host.size() || host[at] == '.') {
            // at == start means an empty label, from a leading, doubled or trailing dot. It is
            // tested first, so host[at - 1] is not read when at is 0. For a-.com the dot is at 2
            // and host[1] is the hyphen.
            if (at == start || at - start > maximumLabelBytes || host[start] == '-' || host[at - 1] == '-') {
                return false;
            }
            start = at + 1;
        } else if ((host[at] >= 'a' && host[at] <= 'z') || host[at] == '-') {
            onlyDigits = false;
        } else if (host[at] < '0' || host[at] > '9') {
            return false;
        }
    }
    if (onlyDigits) {
        unsigned char address[4];
        if (inet_pton(AF_INET, host.c_str(), address) == 1) return false;
    }
    return registrableDomainIn(host).has_value();
}

// Counts are judged before entries, and duplicates are allowed. With no hosts the sites alone
// decide, so two empty lists pass; a host with no sites fails because nothing covers it.
bool plainPolicy(const std::vector<std::string>& sites, const std::vector<std::string>& hosts) {
    if (sites.size() > maximumEntries || hosts.size() > maximumEntries) return false;
    for (const auto& site : sites) {
        if (!plainHost(site) || registrableDomainIn(site) != std::string_view(site)) return false;
    }
    for (const auto& host : hosts) {
        if (!plainHost(host)) return false;
        bool under = false;
        for (const auto& site : sites) under = under || host == site || host.ends_with("." + site);
        if (!under) return false;
    }
    return true;
}

// Random names built from the pieces where the rules turn, held against the
// plain rules: labels of every length around the limits, bytes that are
// refused at every offset, addresses, and hosts under some sites and not
// others.
TEST(HostRule, AgreesWithThePlainRulesOnRandomNames) {
    // The fixed seed gives the same names on each run, so a failure can be repeated.
    std::mt19937 random(68);
    const std::vector<std::string> pieces = {"a",   "z",     "0",         "9",        "-",       ".",
                                             "com", "co.uk", "github.io", "xn--p1ai", "1.2.3.4", "A",
                                             "/",   ":",     "_",         "\xC3\xA9", "\x7F",    "example"};
    const auto name = [&] {
        std::string out;
        const int parts = static_cast<int>(random() % 12);
        for (int i = 0; i < parts; ++i) {
            if (random() % 6 == 0) {
                // Lengths 0 to 69 lie on both sides of the 63-byte label limit.
                out += std::string(random() % 70, 'a' + static_cast<char>(random() % 3));
            } else {
                out += pieces[random() % pieces.size()];
            }
        }
        return out;
    };
    for (int round = 0; round < 20000; ++round) {
        const std::string host = name();
        ASSERT_EQ(validHost(host), plainHost(host)) << host;
    }
    // 1.2.3.com is a valid host but not a site, since its registrable domain is 3.com; drawing it
    // as a site makes the policy fail.
    const std::vector<std::string> bases = {"example.com", "example.co.uk", "x.github.io", "b.example", "1.2.3.com"};
    for (int round = 0; round < 2000; ++round) {
        std::vector<std::string> sites, hosts;
        for (std::size_t i = random() % 4; i > 0; --i) sites.push_back(bases[random() % bases.size()]);
        for (std::size_t i = random() % 4; i > 0; --i) {
            std::string host = bases[random() % bases.size()];
            for (std::size_t labels = random() % 3; labels > 0; --labels) host = name() + "." + host;
            // Cuts some hosts at a random offset: example.com cut at 2 leaves ample.com, which is
            // no longer under example.com. Before the cut the host ends in a base and so is not
            // empty, which the remainder needs.
            if (random() % 5 == 0) host = host.substr(random() % host.size());
            hosts.push_back(host);
        }
        ASSERT_EQ(validPolicy(sites, hosts), plainPolicy(sites, hosts))
            << jsonArray(static_cast<int>(sites.size()), [&](int i) { return sites[i]; }) << " "
            << jsonArray(static_cast<int>(hosts.size()), [&](int i) { return hosts[i]; });
    }
}

// The three answers differ: true and false judge two readable string lists, and null says the
// request could not be judged, for a missing list, a non-string entry, an unknown op or text that
// is not JSON. Keys the operation does not know are passed over.
TEST(SiteRequests, ValidatePolicy) {
    struct Case {
        const char* request;
        const char* answer;
    } cases[] = {
        {R"({"op":"validate","sites":[],"hosts":[]})", "true"},
        {R"({"op":"validate","sites":["example.com"],"hosts":["example.com","a.b.example.com"]})", "true"},
        {R"({"op":"validate","sites":["example.com","example.com"],"hosts":[]})", "true"},
        {R"({"op":"validate","sites":["www.example.com"],"hosts":[]})", "false"},
        {R"({"op":"validate","sites":["co.uk"],"hosts":[]})", "false"},
        {R"({"op":"validate","sites":["example.co.uk"],"hosts":["www.example.co.uk"]})", "true"},
        {R"({"op":"validate","sites":[],"hosts":["www.example.com"]})", "false"},
        {R"({"op":"validate","sites":["example.com"],"hosts":["badexample.com"]})", "false"},
        {R"({"op":"validate","sites":["example.com"],"hosts":["www.Example.com"]})", "false"},
        {R"({"op":"validate","sites":["example.com"]})", "null"},
        {R"({"op":"validate","hosts":[]})", "null"},
        {R"({"op":"validate","sites":"example.com","hosts":[]})", "null"},
        {R"({"op":"validate","sites":[1],"hosts":[]})", "null"},
        {R"({"op":"validate","sites":null,"hosts":[]})", "null"},
        {R"({"op":"validate","sites":[],"hosts":[],"extra":{"ignored":true}})", "true"},
        {R"({"op":"Validate","sites":[],"hosts":[]})", "null"},
        {R"({"sites":[],"hosts":[]})", "null"},
        {R"({"op":7,"sites":[],"hosts":[]})", "null"},
        {R"(["validate"])", "null"},
        {R"({"op":"validate","sites":[],"hosts":[]} trailing)", "null"},
        {"not json", "null"},
        {"", "null"},
        {nullptr, "null"},
        {"{\"op\":\"validate\",\"sites\":[\"\xFF\"],\"hosts\":[]}", "null"},
        // Text that is not UTF-8 anywhere in the request: an overlong form, a
        // surrogate, a cut sequence.
        {"{\"op\":\"validate\",\"sites\":[],\"hosts\":[],\"x\":\"\xC0\xAF\"}", "null"},
        {"{\"op\":\"validate\",\"sites\":[],\"hosts\":[],\"\xED\xA0\x80\":1}", "null"},
        {"{\"op\":\"validate\",\"sites\":[],\"hosts\":[]}\xC3", "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(sites(c.request), c.answer) << (c.request ? c.request : "NULL");
}

TEST(SiteRequests, ValidateListLimitsComeFirst) {
    auto site = [](int i) { return "s" + std::to_string(i) + ".com"; };
    auto request = [](const std::string& sitesJson, const std::string& hostsJson) {
        return R"({"op":"validate","sites":)" + sitesJson + R"(,"hosts":)" + hostsJson + "}";
    };
    EXPECT_EQ(sites(request(jsonArray(64, site), "[]")), "true");
    EXPECT_EQ(sites(request(jsonArray(65, site), "[]")), "false");
    // 65 entries are refused before any entry is looked at.
    EXPECT_EQ(sites(request(jsonArray(65, [](int) { return std::string("NOT A HOST"); }), "[]")), "false");
    std::string sixtyFour = jsonArray(64, site);
    EXPECT_EQ(sites(request(sixtyFour, jsonArray(64, [&](int i) { return "www." + site(i); }))), "true");
    EXPECT_EQ(sites(request(sixtyFour, jsonArray(65, [&](int i) { return "www." + site(i % 64); }))), "false");
}

// The second case shows the steps together: outer spaces go, scheme and host turn lower case, and
// the final dot, the default port 443 and the fragment are dropped, while path and query keep
// their case. A port is dropped only when it is its own scheme's default, so http with 443 keeps
// it. A missing scheme becomes https.
TEST(SiteRequests, NormalizeUrls) {
    struct Case {
        const char* url;
        // A null host marks a url that must be answered with null; site and normalized are then
        // not used.
        const char* host;
        const char* site;
        const char* normalized;
    } cases[] = {
        {"example.com", "example.com", "example.com", "https://example.com/"},
        {"  HTTPS://WWW.Example.COM.:443/Path/To?q=A#frag \t", "www.example.com", "example.com",
         "https://www.example.com/Path/To?q=A"},
        {"http://example.com:443/", "example.com", "example.com", "http://example.com:443/"},
        {"https://example.com:443/", "example.com", "example.com", "https://example.com/"},
        {"https://example.com:80", "example.com", "example.com", "https://example.com:80/"},
        {"http://example.com:80", "example.com", "example.com", "http://example.com/"},
        {"https://example.com:0443/x", "example.com", "example.com", "https://example.com/x"},
        {"news.bbc.co.uk/a/../b/./c", "news.bbc.co.uk", "bbc.co.uk", "https://news.bbc.co.uk/b/c"},
        {"https://\\example.com\\a\\b", "example.com", "example.com", "https://example.com/a/b"},
        // Without "://" the text gets a scheme in front, so "https" becomes the host.
        {"https:\\\\example.com", nullptr, nullptr, nullptr},
        {"https://@example.com", "example.com", "example.com", "https://example.com/"},
        {"https://ex%41mple.com/a b?c d'", "example.com", "example.com", "https://example.com/a%20b?c%20d%27"},
        {"example.com/?", "example.com", "example.com", "https://example.com/?"},
        {"example.com..", "example.com", "example.com", "https://example.com/"},
        {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84/\xD0\xBF", "xn--e1afmkfd.xn--p1ai",
         "xn--e1afmkfd.xn--p1ai", "https://xn--e1afmkfd.xn--p1ai/%D0%BF"},
        {"www.ma\xC3\x9F"
         "e.de",
         "www.xn--mae-6ka.de", "xn--mae-6ka.de", "https://www.xn--mae-6ka.de/"},
        {"a\xE3\x80\x82"
         "example.com",
         "a.example.com", "example.com", "https://a.example.com/"},
        {"\xC2\xA0\xE3\x80\x80"
         "example.com\xE2\x80\xA8",
         "example.com", "example.com", "https://example.com/"},
        {"exa\tmple.com/pa\nth", "example.com", "example.com", "https://example.com/path"},
        // The path percent-encode set: "^" with "`", "{" and "}"; the query keeps them.
        {"example.com/a^b`c{d}?e^f", "example.com", "example.com", "https://example.com/a%5Eb%60c%7Bd%7D?e^f"},
    };
    for (const auto& c : cases) {
        std::string request = nlohmann::json{{"op", "normalize"}, {"url", c.url}}.dump();
        std::string expected = c.host == nullptr
                                   ? "null"
                                   : nlohmann::json{{"host", c.host}, {"site", c.site}, {"url", c.normalized}}.dump();
        EXPECT_EQ(sites(request), expected) << c.url;
    }
}

// An empty user part before @ is accepted above, but a user name, or a password without one, is
// refused. A percent escape in the host does not hide the byte behind it: %41 passes above as a
// letter, %20 is refused like a plain space.
TEST(SiteRequests, NormalizeRefusals) {
    const char* refused[] = {
        "ftp://example.com",
        "ws://example.com",
        "mailto:user@example.com",
        "https://user@example.com",
        "https://user:pw@example.com",
        "https://:pw@example.com",
        "https://example.com:8443",
        "https://example.com:99999",
        "https://example.com:44a",
        "https://1.2.3.4/",
        "1.2.3.4",
        "https://[::1]/",
        "https://0x7f.1/",
        "https://example.123/",
        "co.uk",
        "com",
        "github.io",
        "https://",
        "https:///x",
        "https://@/",
        "",
        "   ",
        "https://exa mple.com",
        "https://exa%20mple.com",
        "https://ex_ample.com",
        "https://%FF.com",
        "https://\xE2\x98\x83.com",
        "https://-a.example.com",
        "javascript:alert(1)",
        "://example.com",
        "https://a..example.com",
    };
    for (const char* url : refused) {
        EXPECT_EQ(sites(nlohmann::json{{"op", "normalize"}, {"url", url}}.dump()), "null") << url;
    }
    EXPECT_EQ(sites(R"({"op":"normalize"})"), "null");
    EXPECT_EQ(sites(R"({"op":"normalize","url":42})"), "null");
}

TEST(SiteRequests, NormalizeLengthLimitAppliesAfterTrimming) {
    auto request = [](std::size_t pathBytes, std::string padding) {
        std::string url = "https://example.com/" + std::string(pathBytes, 'a');
        return nlohmann::json{{"op", "normalize"}, {"url", padding + url + padding}}.dump();
    };
    // The fixed part is 20 bytes, so fits is 2028 and the url is exactly 2048 bytes. The padded
    // one carries 2054 and still passes; one more path byte without padding does not.
    std::size_t fits = 2048 - std::string("https://example.com/").size();
    EXPECT_NE(sites(request(fits, "   ")), "null");
    EXPECT_EQ(sites(request(fits + 1, "")), "null");
}

// Each argument is JSON text placed in the request as it stands, so a test can pass a wrong type
// such as null or "5" for now.
std::string effective(const std::string& config, const std::string& userSites, const std::string& userHosts,
                      const std::string& now) {
    return sites(R"({"op":"effectivePolicy","config":)" + config + R"(,"sites":)" + userSites + R"(,"hosts":)" +
                 userHosts + R"(,"now":)" + now + "}");
}

// An empty configuration still brings the built-in site and host. A veto on the site takes its
// host along, and disabled leaves just the user's own lists, sorted and without repeats.
TEST(SiteRequests, EffectivePolicyWithBuiltInManagedEntries) {
    EXPECT_EQ(effective("{}", "[]", "[]", "1000"), R"({"hosts":["visa.vfsglobal.com"],"sites":["vfsglobal.com"]})");
    EXPECT_EQ(effective(R"({"veto":["vfsglobal.com"]})", "[]", "[]", "1000"), R"({"hosts":[],"sites":[]})");
    EXPECT_EQ(effective(R"({"disabled":true})", R"(["b.com","a.com","b.com"])", R"(["x.b.com","x.b.com"])", "0"),
              R"({"hosts":["x.b.com"],"sites":["a.com","b.com"]})");
    // Unknown keys are ignored; the configuration's arrays are read strictly.
    EXPECT_EQ(effective(R"({"unknown":[1],"revision":3})", "[]", "[]", "1"),
              R"({"hosts":["visa.vfsglobal.com"],"sites":["vfsglobal.com"]})");
}

// Fetched lists take the place of the built-in ones and count while their age is below 604800. At
// 604799 m.com and n.com are still in; one later only the user's entries are left, and the
// built-in ones do not return. x.o.com is left out because o.com is not among the sites.
TEST(SiteRequests, EffectivePolicyManagedListsAge) {
    const std::string config =
        R"({"fetchedAt":1000000,"managed":["m.com","n.com"],"managedHosts":["www.m.com","x.o.com"]})";
    std::string fresh = R"({"hosts":["www.m.com"],"sites":["m.com","n.com","u.com"]})";
    EXPECT_EQ(effective(config, R"(["u.com"])", "[]", std::to_string(1000000 + 604799)), fresh);
    EXPECT_EQ(effective(config, R"(["u.com"])", "[]", "5"), fresh);  // fetched "in the future": brand new
    EXPECT_EQ(effective(config, R"(["u.com","u.com"])", R"(["z.u.com"])", std::to_string(1000000 + 604800)),
              R"({"hosts":["z.u.com"],"sites":["u.com"]})");
    // A managed host whose site is not effective is left out; so is a vetoed one.
    EXPECT_EQ(
        effective(R"({"fetchedAt":1,"managed":["m.com"],"managedHosts":["www.m.com","x.o.com"],"veto":["m.com"]})",
                  "[]", "[]", "2"),
        R"({"hosts":[],"sites":[]})");
}

TEST(SiteRequests, EffectivePolicyNeverGrowsPastSixtyFour) {
    auto site = [](int i) { return "s" + std::to_string(i) + ".com"; };
    // 64 user sites already fill the limit, so the built-in site finds no room and is left out
    // instead of pushing out one of the user's.
    std::string answer = effective("{}", jsonArray(64, site), "[]", "1");
    auto parsed = nlohmann::json::parse(answer);
    EXPECT_EQ(parsed["sites"].size(), 64u);
    EXPECT_EQ(answer.find("vfsglobal"), std::string::npos);
    // The user's own lists are never shortened.
    parsed = nlohmann::json::parse(effective("{}", jsonArray(70, site), "[]", "1"));
    EXPECT_EQ(parsed["sites"].size(), 70u);
}

// now must be a plain unsigned 64-bit integer: 2^64 - 1 is taken and 2^64 is not, nor is 1e3
// although its value is whole.
TEST(SiteRequests, EffectivePolicyRefusesMalformedArguments) {
    const char* nows[] = {"1.5", "-1", "\"5\"", "1e3", "18446744073709551616", "null", "true"};
    for (const char* now : nows) EXPECT_EQ(effective("{}", "[]", "[]", now), "null") << now;
    EXPECT_NE(effective("{}", "[]", "[]", "18446744073709551615"), "null");
    EXPECT_NE(effective("{}", "[]", "[]", "0"), "null");
    // One known key of the wrong type refuses the whole request rather than being skipped like an
    // unknown key. 1.0 and 1e2 are wrong for fetchedAt because of how they are written.
    const char* configs[] = {"null",
                             "[]",
                             R"({"veto":null})",
                             R"({"managed":[1]})",
                             R"({"managedHosts":"a"})",
                             R"({"disabled":0})",
                             R"({"revision":-1})",
                             R"({"fetchedAt":1.0})",
                             R"({"fetchedAt":1e2})"};
    for (const char* config : configs) EXPECT_EQ(effective(config, "[]", "[]", "1"), "null") << config;
    EXPECT_EQ(sites(R"({"op":"effectivePolicy","sites":[],"hosts":[],"now":1})"), "null");
    EXPECT_EQ(sites(R"({"op":"effectivePolicy","config":{},"sites":[],"hosts":[]})"), "null");
}

TEST(ManagedSites, RefreshTakesOnlyValidNewerLists) {
    Sites config;
    config.veto = {"v.com"};
    config.disabled = true;
    // refresh returns an error or nothing, so EXPECT_FALSE here means success. It replaces the
    // revision, the lists and the fetch time, and leaves disabled and veto as they were.
    EXPECT_FALSE(config.refresh(4, {"a.com"}, {"www.a.com"}, 100));
    EXPECT_EQ(config.revision, 4u);
    EXPECT_EQ(config.managed, std::vector<std::string>{"a.com"});
    EXPECT_EQ(config.fetchedAt, 100u);
    EXPECT_TRUE(config.disabled);
    EXPECT_EQ(config.veto, std::vector<std::string>{"v.com"});

    // Each call breaks one rule: a revision below 4, a site that is not its own registrable
    // domain, a host under none of the new sites. The old list and revision 4 must outlast all
    // three.
    EXPECT_EQ(config.refresh(3, {"b.com"}, {}, 200), SiteError::invalid_response);
    EXPECT_EQ(config.refresh(5, {"www.b.com"}, {}, 200), SiteError::invalid_response);
    EXPECT_EQ(config.refresh(5, {"b.com"}, {"www.c.com"}, 200), SiteError::invalid_response);
    EXPECT_EQ(config.managed, std::vector<std::string>{"a.com"});
    EXPECT_EQ(config.revision, 4u);
    EXPECT_FALSE(config.refresh(4, {"b.com"}, {}, 300));  // the same revision may come again
    EXPECT_EQ(config.managed, std::vector<std::string>{"b.com"});
}

}  // namespace

namespace {

// The reader's limits as seen through a whole request. They cover the full text, so nesting too
// deep in the unread member x turns a valid policy into null.
TEST(SiteRequests, ReadingLimits) {
    auto nested = [](int depth) {
        return R"({"op":"validate","sites":[],"hosts":[],"x":)" + std::string(depth - 1, '[') +
               std::string(depth - 1, ']') + "}";
    };
    EXPECT_EQ(ambrel_test::sites(nested(128)), "true");
    EXPECT_EQ(ambrel_test::sites(nested(129)), "null");
    EXPECT_EQ(ambrel_test::sites("\xEF\xBB\xBF{\"op\":\"validate\",\"sites\":[],\"hosts\":[]}"), "null");
    EXPECT_EQ(ambrel_test::sites(" \r\n\t{\"op\":\"validate\",\"sites\":[],\"hosts\":[]}\n"), "true");
    // A repeated key keeps its later value, also inside the configuration.
    EXPECT_EQ(ambrel_test::sites(R"({"op":"validate","sites":[1],"sites":[],"hosts":[]})"), "true");
    EXPECT_EQ(ambrel_test::sites(R"({"op":"validate","sites":[],"hosts":[],"hosts":null})"), "null");
    // The first veto holds a number and would be refused, but the later one replaces it before its
    // type matters.
    EXPECT_EQ(
        ambrel_test::sites(
            R"({"op":"effectivePolicy","config":{"veto":[1],"veto":["vfsglobal.com"]},"sites":[],"hosts":[],"now":1})"),
        R"({"hosts":[],"sites":[]})");
    // Values the requests do not read may be anything.
    EXPECT_EQ(ambrel_test::sites(R"({"op":"containsApp","container":"/a","path":"/a/b","x":[{"y":[[1,{"z":null}]]}]})"),
              "true");
}

}  // namespace
