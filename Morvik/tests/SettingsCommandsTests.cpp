/*
 * Sends settings requests to a coordinator as JSON and checks the places where one can leave a
 * trace: the stored preferences, the preferences in memory and the journal of system steps. The
 * fixture first puts a document on disk and keeps a copy of both forms, so that a refused or
 * failed request can be compared with the state before it. Kill switch tests add a fake helper on
 * the coordinator's socket, whose replies decide whether the filter is touched. The journals are
 * compared as whole lists, so a step too many or in the wrong order fails as well.
 */
#include "Morvik/AppCoordinator.h"

#include <gtest/gtest.h>

#include <sstream>

#include "Brisko/DiagnosticLog.h"
#include "Brisko/HelperReply.h"
#include "Morvik/tests/ConnectedTunnel.h"
#include "Morvik/tests/CoordinatorHarness.h"
#include "platform/AtomicFile.h"

namespace {

using Morvik::AppPreferences;
using Morvik::NativeError;
using Morvik::NativeException;
using nlohmann::json;
using Lines = std::vector<std::string>;

const std::string thisDevice = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
const std::string otherDevice = "0e5a5d7c-1111-4222-8333-944455556666";

// Dereferences the parsed id directly, so the argument has to be a valid UUID string, as both
// constants above are.
Brisko::HelperReply statusFor(const std::string& device) {
    return Morvik::testing::connectedReply(*platform::UUID::fromString(device));
}

class Settings : public Morvik::testing::CoordinatorHarness {
protected:
    // A coordinator whose stored document exists, so "unchanged" means byte
    // for byte.
    void wireStored() {
        wire();
        requestJson({{"operation", "status"}});
        // Saving puts a document on disk even though no setting was changed yet; the two copies
        // taken next are what a refused request must leave behind. Changes that a test makes to
        // the preferences afterwards are not in them.
        coordinator().savePreferences();
        before = stored();
        memory = coordinator().preferences;
    }
    std::string stored() { return platform::readFile(coordinator().defaults().file()); }
    // Reads through the defaults instead of the file's text, because the value under the storage
    // key is a blob of bytes that itself holds JSON. A document must have been stored before, as
    // the value is dereferenced without a check.
    json storedJson() {
        const auto value = coordinator().defaults().value(AppPreferences::storageKey);
        const auto& data = std::get<platform::UserDefaults::Data>(*value);
        return json::parse(data.begin(), data.end());
    }
    void withIdentity() {
        // The same id that statusFor(thisDevice) reports, so the helper's tunnel counts as this
        // device's own and a disarm can be sent.
        coordinator().identity =
            Morvik::DeviceIdentity{*platform::UUID::fromString(thisDevice), std::vector<std::uint8_t>(32, 7)};
    }
    std::vector<json> settingsRecords() {
        // Flushed before the snapshot, so that records written just before are in it.
        Brisko::DiagnosticLog::shared().flush();
        std::vector<json> out;
        std::istringstream lines(Brisko::DiagnosticLog::shared().snapshot().jsonl);
        for (std::string line; std::getline(lines, line);) {
            // Parsing with exceptions off turns a damaged line into a discarded value, which is
            // skipped instead of ending the test.
            auto record = json::parse(line, nullptr, false);
            if (record.is_discarded()) continue;
            // Some lines carry the record inside an outer object; unwrapping them lets one filter
            // serve both shapes.
            if (record.contains("record")) record = record["record"];
            if (record.value("event", "") == "stateChanged" && record.value("action", "") == "settings")
                out.push_back(record);
        }
        return out;
    }

    std::string before;
    AppPreferences memory;
};

TEST_F(Settings, ARefusedValueChangesNothingInMemoryOrOnDisk) {
    wireStored();
    // Three rows pair the bad value with good ones: "ru" beside "ipsec" must not be kept, so the
    // whole request is judged before a part of it takes effect. "RU" shows that the language is
    // matched by case, and an empty protocolMode is a wrong value, not a missing one.
    const json refused[] = {
        {{"operation", "settings"}, {"language", "de"}},
        {{"operation", "settings"}, {"language", "ru"}, {"protocolMode", "ipsec"}},
        {{"operation", "settings"}, {"protocolMode", ""}, {"autoConnect", false}, {"launchAtLogin", true}},
        {{"operation", "settings"}, {"language", "RU"}, {"killSwitch", true}},
    };
    for (const auto& action : refused) {
        EXPECT_EQ(requestJson(action)["error"], "invalid_request") << action;
        EXPECT_EQ(stored(), before) << action;
        EXPECT_EQ(coordinator().preferences, memory) << action;
    }
    // The rows also asked for launch at login and the kill switch, which would have left lines
    // here had the command acted before refusing.
    EXPECT_TRUE(journal->empty()) << ::testing::PrintToString(*journal);
}

TEST_F(Settings, PlainSettingsAreStoredAsGivenAndTrafficSpeedFalseStaysFalse) {
    wireStored();
    auto reply = requestJson({{"operation", "settings"},
                              {"language", "ru"},
                              {"protocolMode", "vless"},
                              {"autoConnect", false},
                              {"showTrafficSpeed", false}});
    EXPECT_FALSE(reply.contains("error")) << reply;
    EXPECT_EQ(reply["language"], "ru");
    const auto document = storedJson();
    EXPECT_EQ(document["language"], "ru");
    EXPECT_EQ(document["protocolMode"], "vless");
    EXPECT_EQ(document["autoConnect"], false);
    // Using operator[] for a missing key of a const document is undefined, so presence is asserted
    // first. It also tells a stored false from a field that was left out.
    ASSERT_TRUE(document.contains("showTrafficSpeed"));
    EXPECT_EQ(document["showTrafficSpeed"], false);
    EXPECT_TRUE(journal->empty());
}

TEST_F(Settings, AFailingLaunchAtLoginLeavesTheOtherSettingsUnchanged) {
    wireStored();
    system->launchFailure = std::make_exception_ptr(NativeException(NativeError::setupFailed));
    auto reply =
        requestJson({{"operation", "settings"}, {"language", "ru"}, {"autoConnect", false}, {"launchAtLogin", true}});
    EXPECT_EQ(reply["error"], "setupFailed");
    // Language and autoConnect were valid, yet neither is kept: when the launch at login step
    // fails, the request takes effect in none of its settings.
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(coordinator().preferences, memory);
    EXPECT_EQ(*journal, Lines{"launchAtLogin on"});
}

TEST_F(Settings, KillSwitchOnWhileTheExtensionAwaitsApprovalRemembersTheUser) {
    wireStored();
    // The pending mark is an account number, so a credential is needed for the command to take the
    // 42 from.
    coordinator().credential = Morvik::Credential{42, "tester", "a", "r", 0};
    system->activateFailure = std::make_exception_ptr(NativeException(NativeError::approvalRequired));
    auto reply = requestJson({{"operation", "settings"}, {"killSwitch", true}, {"autoConnect", false}});
    EXPECT_EQ(reply["error"], "approvalRequired");
    // The user's wish outlives the failed request as a mark for account 42, while the stored
    // document stays as it was.
    EXPECT_EQ(coordinator().pendingKillSwitchAccount, 42);
    EXPECT_EQ(stored(), before);

    // Approved now: the switch goes on first and launch at login comes last.
    system->activateFailure = nullptr;
    reply = requestJson({{"operation", "settings"}, {"killSwitch", true}, {"launchAtLogin", false}});
    EXPECT_FALSE(reply.contains("error")) << reply;
    EXPECT_FALSE(coordinator().pendingKillSwitchAccount);
    EXPECT_EQ(storedJson()["killSwitch"], true);
    // The journal spans both requests: the first activateExtension failed with approvalRequired
    // and stopped there, the second went through and let the other two steps follow.
    EXPECT_EQ(*journal, (Lines{"activateExtension", "activateExtension", "enableKillSwitch", "launchAtLogin off"}));
}

TEST_F(Settings, KillSwitchOffWithTheFilterOnAndNoIdentitySkipsTheDisarm) {
    Morvik::testing::FakeHelper helper(socketPath, [](const json&, int) { return statusFor(thisDevice); });
    wireStored();
    coordinator().preferences.killSwitch = true;
    coordinator().pendingKillSwitchAccount = 42;
    system->filterEnabled = true;
    system->bundled = true;
    auto reply = requestJson({{"operation", "settings"}, {"killSwitch", false}});
    EXPECT_FALSE(reply.contains("error")) << reply;
    // The helper is up and would report this device's tunnel, so an empty list means that it was
    // not asked, not that it could not be reached.
    EXPECT_TRUE(helper.commands().empty());
    EXPECT_EQ(*journal, Lines{"filter off"});
    EXPECT_EQ(coordinator().state.protectionActive, false);
    EXPECT_FALSE(coordinator().pendingKillSwitchAccount);
    EXPECT_EQ(storedJson()["killSwitch"], false);
}

TEST_F(Settings, ABusyDisarmStopsBeforeTheFilter) {
    // The helper's tunnel belongs to another device.
    Morvik::testing::FakeHelper helper(socketPath, [](const json&, int) { return statusFor(otherDevice); });
    wireStored();
    withIdentity();
    coordinator().preferences.killSwitch = true;
    // Stored as on, so that the last check shows a value that was kept, not one left over from
    // before the test.
    coordinator().savePreferences();
    system->filterEnabled = true;
    auto reply = requestJson({{"operation", "settings"}, {"killSwitch", false}});
    EXPECT_EQ(reply["error"], "busy");
    EXPECT_TRUE(journal->empty());
    EXPECT_EQ(storedJson()["killSwitch"], true);
}

TEST_F(Settings, AnotherDisarmFailureIsRecordedAndTheFilterStillGoesOff) {
    Morvik::testing::FakeHelper helper(socketPath, [](const json& command, int) {
        // Status names this device, so the disarm does get sent; it alone fails, and with a code
        // other than busy.
        if (command.value("operation", "") == "disarmProtection") {
            return Brisko::HelperReply(Brisko::HelperReply::Phase::connected, std::nullopt, "networkUnavailable");
        }
        return statusFor(thisDevice);
    });
    wireStored();
    withIdentity();
    coordinator().preferences.killSwitch = true;
    system->filterEnabled = true;
    auto reply = requestJson({{"operation", "settings"}, {"killSwitch", false}, {"showTrafficSpeed", true}});
    EXPECT_FALSE(reply.contains("error")) << reply;
    // One status to learn whose tunnel it is, then the disarm. Its failure stays out of the reply
    // and goes to the diagnostic log, and the filter still goes off.
    EXPECT_EQ(helper.operations(), (Lines{"status", "disarmProtection"}));
    EXPECT_EQ(*journal, Lines{"filter off"});
    const auto records = settingsRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["code"], "networkUnavailable");
    EXPECT_EQ(storedJson()["killSwitch"], false);
    EXPECT_EQ(storedJson()["showTrafficSpeed"], true);
}

}  // namespace
