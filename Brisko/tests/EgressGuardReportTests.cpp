/*
 * Tests the small report file through which the helper tells other processes whether the egress
 * guard is in force. publish writes the file, read returns it or nothing, and state reduces either
 * result to one word. The runtime folder must exist before publish has any effect. A file that
 * fails the checks reads the same as a missing one: "unknown", never "off" or "inForce".
 */
#include "Brisko/EgressGuardReport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "Brisko/Brand.h"
#include "Brisko/tests/HelperScriptTestSupport.h"
#include "Brisko/tests/RootReportCases.h"
#include "platform/tests/TempFolder.h"

namespace Brisko {
namespace {

using EgressGuardReport::Report;

class EgressGuardReportTests : public ::testing::Test {
protected:
    // Skipping in SetUp also keeps the test body from running, so no report is published by an
    // ordinary user.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the report is root's";
    }
    void write(const std::string& text) const { std::ofstream(EgressGuardReport::path()) << text; }
    platform::testing::TempFolder folder;
    // Declared after folder because it takes its path; the report then lands under the temporary
    // root instead of the real one.
    testing::ScopedEnvironment root{"VELKO_SYSTEM_ROOT", folder.path().string()};
};

TEST_F(EgressGuardReportTests, ReadsWhatTheHelperPublished) {
    EgressGuardReport::publish({true, false, "pfGuardFailed"});
    EXPECT_FALSE(EgressGuardReport::read()) << "nothing is written before the helper made its run folder";
    std::filesystem::create_directories(Brand::runtimeDirectory());
    EXPECT_EQ(EgressGuardReport::state(EgressGuardReport::read()), "unknown");

    EgressGuardReport::publish({true, false, "pfGuardFailed"});
    auto report = EgressGuardReport::read();
    EXPECT_EQ(report, (Report{true, false, "pfGuardFailed"}));
    // Wanted but not in force gives "notInForce"; when the guard is not wanted, the state is
    // "off".
    EXPECT_EQ(EgressGuardReport::toJson(report), (nlohmann::json{{"state", "notInForce"}, {"code", "pfGuardFailed"}}));
    EXPECT_EQ(std::filesystem::status(EgressGuardReport::path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0644));
    EgressGuardReport::publish({true, true, "pfGuardEnabled"});
    EXPECT_EQ(EgressGuardReport::state(EgressGuardReport::read()), "inForce");
    EgressGuardReport::publish({false, false, "pfGuardDisabled"});
    EXPECT_EQ(EgressGuardReport::state(EgressGuardReport::read()), "off");
}

TEST_F(EgressGuardReportTests, AReportNotRootsOrNotPlainReadsAsUnknown) {
    std::filesystem::create_directories(Brand::runtimeDirectory());
    const auto path = EgressGuardReport::path();
    // Valid content, so a refusal in the hostile cases must come from the file itself and not from
    // its text.
    const std::string good = R"({"wanted":true,"inForce":true,"code":"pfGuardEnabled"})";
    auto cases = testing::hostileReports(path, folder / "elsewhere", good);
    cases.insert(cases.end(),
                 {{"a document of the wrong shape", [&] { write(R"({"wanted":"yes","inForce":true,"code":"x"})"); }},
                  {"no document at all", [&] { write("in force"); }}});
    for (const auto& c : cases) {
        // Starts each case from an empty path, so no earlier file can decide the result.
        std::filesystem::remove(path);
        c.make();
        EXPECT_EQ(EgressGuardReport::state(EgressGuardReport::read()), "unknown") << c.name;
    }
}

}  // namespace
}  // namespace Brisko
