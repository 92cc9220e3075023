// The real app loading the real interface: the page comes from velko://app with
// its policy and asks the host for status itself.
#include <gtest/gtest.h>

#include <thread>

#include "desktop/app/tests/AppHarness.h"

namespace wrenfield {
namespace {

using nlohmann::json;
using testing::AppHarness;
using testing::AppProcess;
using testing::Launch;

TEST(InterfaceTests, ThePageLoadsFromTheAppOriginAndAsksForStatusItself) {
    AppHarness harness;
    harness.write_script(
        {{"replies",
          {{"status",
            {{"reply", {{"revision", 3}, {"phase", "signedOut"}, {"language", "en"}, {"devices", json::array()}}}}}}}});
    AppProcess app = harness.launch(Launch{.arguments = {"--background"}});
    ASSERT_TRUE(harness.wait_ready()) << harness.output(app);
    ASSERT_TRUE(harness.wait_for_hook([](const json& l) {
        return l.value("event", "") == "pageLoaded" && l.value("label", "") == "main";
    })) << harness.diagnostics();

    // The page draws the host's answer to its own first status request.
    json heading;
    for (int i = 0; i < 600 && heading != "Welcome to Velko"; ++i) {
        auto shown = harness.eval("main", "return document.querySelector('.pop h1')?.textContent ?? null;");
        ASSERT_TRUE(shown) << harness.diagnostics();
        heading = (*shown)["result"];
        if (heading != "Welcome to Velko") std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(heading, "Welcome to Velko") << harness.diagnostics();
    bool asked = false;
    for (const auto& line : harness.host_log()) {
        const json request = line.value("request", json());
        if (request.is_object() && request.value("operation", "") == "status") {
            EXPECT_FALSE(request.contains("uiVisible")) << request.dump();
            asked = true;
        }
    }
    EXPECT_TRUE(asked) << harness.diagnostics();

    // Under the page's policy the web view runs no inline script and reaches no other origin.
    auto inline_script = harness.eval("main",
                                      "const s = document.createElement('script'); s.textContent = 'window.__ran = 1';"
                                      "document.head.append(s); return window.__ran === 1;");
    ASSERT_TRUE(inline_script);
    EXPECT_EQ((*inline_script)["result"], false);
    auto fetched = harness.eval("main",
                                "return await new Promise((resolve) => {"
                                "  addEventListener('securitypolicyviolation', (e) => resolve(e.violatedDirective),"
                                "                   { once: true });"
                                "  fetch('https://elsewhere.example/').catch(() => {});"
                                "  setTimeout(() => resolve('no violation'), 10000);"
                                "});");
    ASSERT_TRUE(fetched);
    EXPECT_EQ((*fetched)["result"], "connect-src") << fetched->dump();

    harness.stop(app);
}

}  // namespace
}  // namespace wrenfield
