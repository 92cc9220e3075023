/*
 * Checks how text is form-encoded and how the support chat and web page addresses are built from
 * it. The address functions give a result with either a url or an error name, and the tests
 * compare whichever side applies.
 */
#include "desktop/app/Support.h"

#include <gtest/gtest.h>

#include "Brisko/Brand.h"

namespace wrenfield::support {
namespace {

TEST(SupportTests, FormUrlencodeTable) {
    struct Case {
        const char* in;
        const char* out;
    };
    // A space becomes "+", so a literal plus has to become %2B to stay distinct. Characters
    // outside ASCII are escaped byte by byte from their UTF-8 form.
    for (const Case c : {Case{"  hi there  ", "++hi+there++"}, Case{"a~b", "a%7Eb"}, Case{"*-._", "*-._"},
                         Case{"AZaz09", "AZaz09"}, Case{"a&b=c+d/e?f#g", "a%26b%3Dc%2Bd%2Fe%3Ff%23g"},
                         Case{"я", "%D1%8F"}, Case{"\n", "%0A"}, Case{"😀", "%F0%9F%98%80"}}) {
        EXPECT_EQ(form_urlencode(c.in), c.out) << c.in;
    }
}

TEST(SupportTests, SupportAddressFromTheDraft) {
    const std::string chat = support_chat_address();
    EXPECT_EQ(support_address("  hi there  ").url, chat + "?text=++hi+there++");
    EXPECT_EQ(support_address("   ").url, chat);
    EXPECT_EQ(support_address("\u3000\t").url, chat);  // Unicode white space only
    EXPECT_EQ(support_address("a~b").url, chat + "?text=a%7Eb");

    std::string cyrillic;
    for (int i = 0; i < 1500; ++i) cyrillic += "я";
    EXPECT_TRUE(support_address(cyrillic).url.has_value()) << "1,500 characters, 3,000 bytes";
    // The length is checked before blankness: 1,501 spaces are an error, although a shorter blank
    // draft gives the plain chat address.
    EXPECT_EQ(support_address(std::string(1501, ' ')).error, "message_too_long");
    EXPECT_EQ(support_address(cyrillic + "я").error, "message_too_long");
}

TEST(SupportTests, WebPagesByExactName) {
    EXPECT_EQ(web_page_address("changelog-en").url,
              Brisko::Brand::websiteOrigin() + "/en/changelog/?utm_source=desktop_app");
    EXPECT_EQ(web_page_address("request-dedicated-ip").url,
              Brisko::Brand::websiteOrigin() + "/billing?utm_source=desktop_app#request-dedicated-ip");
    // Near misses in case, a trailing space and the empty name: nothing is trimmed or folded
    // before the lookup.
    for (const char* bad : {"Changelog-ru", "billing", "", "changelog-ru "}) {
        EXPECT_EQ(web_page_address(bad).error, "invalid_page") << bad;
    }
}

}  // namespace
}  // namespace wrenfield::support
