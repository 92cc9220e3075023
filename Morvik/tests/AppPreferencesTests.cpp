/*
 * Checks how the app's preferences are read from, repaired in and written to a UserDefaults store
 * kept in a temporary home. Tests put a raw document under the storage key, call load() and look
 * at the outcome: a current document is taken as it is, an older one is migrated, and an
 * unreadable one is repaired after its original is copied to the recovery key. The flag
 * needsMigrationSave tells the last two from the first, and the recovery copy tells repair from
 * migration.
 */
#include "Morvik/AppPreferences.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <system_error>

#include "platform/AtomicFile.h"
#include "platform/tests/TempFolder.h"

namespace {

using Morvik::AppPreferences;
using platform::UserDefaults;

struct Preferences : ::testing::Test {
    platform::testing::TempFolder home;
    // Built from `home`, so it has to be declared after it.
    UserDefaults store{home.path(), "com.velkovpn.desktop"};

    Preferences() {
        // The default language follows these variables, so they are cleared before each test;
        // otherwise the machine's locale would decide the results.
        for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) ::unsetenv(name);
    }
    // Stores bytes, the kind load() expects. The same text stored as a string is treated as
    // unreadable, which a test below relies on.
    void storeText(const std::string& text) {
        store.set(AppPreferences::storageKey, UserDefaults::Data(text.begin(), text.end()));
    }
    // Empty as long as no repair has happened, so tests also use it as a yes or no.
    std::optional<UserDefaults::Value> recovery() { return store.value(AppPreferences::recoveryKey); }
};

// Has countryRouting and the other required members, so it loads without migration although it
// holds no policy.
const std::string current =
    R"({"language":"ru","countryRouting":true,"sites":["a.example"],"hosts":["h.example"],"apps":["/Applications/A.app"],)"
    R"("killSwitch":true,"protocolMode":"vless","autoConnect":false,"desiredConnected":true,"setupComplete":true,)"
    R"("showTrafficSpeed":true,"routingNotice":true,"pendingPromo":"P1","updateResultSeen":"complete:1.0.0"})";

TEST_F(Preferences, NoDocumentGivesTheDefaultsAndWritesNothing) {
    auto loaded = AppPreferences::load(store);
    EXPECT_EQ(loaded, AppPreferences::defaults());
    EXPECT_FALSE(loaded.needsMigrationSave);
    // Loading alone must not create the store's file.
    EXPECT_FALSE(std::filesystem::exists(store.file()));
    EXPECT_EQ(loaded.language, "en");
    EXPECT_TRUE(loaded.countryRouting);
    EXPECT_TRUE(loaded.autoConnect);
    EXPECT_EQ(loaded.protocolMode, "auto");
}

TEST_F(Preferences, ACurrentDocumentLoadsAsStoredAndSavesRoundTrip) {
    storeText(current);
    auto loaded = AppPreferences::load(store);
    EXPECT_FALSE(loaded.needsMigrationSave);
    EXPECT_EQ(loaded.language, "ru");
    EXPECT_EQ(loaded.sites, std::vector<std::string>{"a.example"});
    EXPECT_EQ(loaded.protocolMode, "vless");
    EXPECT_TRUE(loaded.killSwitch);
    EXPECT_TRUE(loaded.routingNotice);
    EXPECT_EQ(loaded.pendingPromo, "P1");
    EXPECT_FALSE(recovery());
    loaded.save(store);
    auto again = AppPreferences::load(store);
    EXPECT_EQ(again, loaded);
    // std::get throws if the value was saved as another kind, so this line also checks that a save
    // writes bytes.
    auto saved = std::get<UserDefaults::Data>(*store.value(AppPreferences::storageKey));
    auto json = nlohmann::json::parse(saved.begin(), saved.end());
    // The loaded document had neither policy nor schema; a save adds an empty rule list and the
    // number 2.
    EXPECT_EQ(json["policy"], nlohmann::json::parse(R"({"rules":[]})"));
    EXPECT_EQ(json["policySchema"], 2);
    // The flag describes one load and is not part of the document. The unset optional member is
    // left out rather than written as null.
    EXPECT_FALSE(json.contains("needsMigrationSave"));
    EXPECT_FALSE(json.contains("resumeAfterUpdate"));
}

TEST_F(Preferences, UnreadableDocumentsAreKeptByteForByteAndRepaired) {
    struct Row {
        std::string name;
        std::string stored;
    };
    // The first row is not even valid text; the others parse as JSON but break a rule about a
    // member's value, presence or type.
    const Row rows[] = {
        {"not JSON", "{\"autoConnect\":false,\xff"},
        {"a language of neither kind",
         R"({"language":"de","countryRouting":true,"autoConnect":false,"desiredConnected":true,)"
         R"("setupComplete":true,"showTrafficSpeed":true,"protocolMode":"wireguard","sites":["a.example"]})"},
        {"no countryRouting and no policy",
         R"({"language":"en","autoConnect":false,"desiredConnected":true,"setupComplete":true})"},
        {"a required member missing",
         R"({"language":"en","countryRouting":true,"autoConnect":false,"desiredConnected":true})"},
        {"a member of the wrong type",
         R"({"language":"en","countryRouting":"yes","autoConnect":false,"desiredConnected":true,"setupComplete":true})"},
    };
    for (const auto& row : rows) {
        // The rows share one store, so each repair has to replace the recovery copy left by the
        // row before.
        storeText(row.stored);
        auto loaded = AppPreferences::load(store);
        EXPECT_TRUE(loaded.needsMigrationSave) << row.name;
        // A repair turns routing and the wish to be connected off even where the document said
        // true, and drops the site list that the second row holds.
        EXPECT_FALSE(loaded.countryRouting) << row.name;
        EXPECT_FALSE(loaded.routingNotice) << row.name;
        EXPECT_FALSE(loaded.desiredConnected) << row.name;
        // The member is optional, and this form accepts both unset and false.
        EXPECT_NE(loaded.resumeAfterUpdate, true) << row.name;
        EXPECT_TRUE(loaded.sites.empty()) << row.name;
        EXPECT_EQ(recovery(), UserDefaults::Value(UserDefaults::Data(row.stored.begin(), row.stored.end())))
            << row.name;
    }
    // What the repair salvages of a document whose only fault is its language.
    storeText(rows[1].stored);
    auto repaired = AppPreferences::load(store);
    // "de" is not offered, and with the locale variables cleared the fallback is English. The
    // readable members below keep their stored values, among them autoConnect, which differs from
    // the default.
    EXPECT_EQ(repaired.language, "en");
    EXPECT_FALSE(repaired.autoConnect);
    EXPECT_TRUE(repaired.setupComplete);
    EXPECT_EQ(repaired.showTrafficSpeed, true);
    EXPECT_EQ(repaired.protocolMode, "wireguard");
}

TEST_F(Preferences, AStoredStringIsCopiedAsAStringAndRepaired) {
    // The text itself is valid; its kind alone makes it unreadable, so none of its values may show
    // up in the result.
    store.set(AppPreferences::storageKey, std::string(current));
    auto loaded = AppPreferences::load(store);
    EXPECT_EQ(recovery(), UserDefaults::Value(std::string(current)));
    auto expected = AppPreferences::defaults();
    expected.countryRouting = false;
    expected.needsMigrationSave = true;
    // Together with the copied showTrafficSpeed below, this takes two members out of the
    // comparison, which otherwise covers the whole object.
    loaded.resumeAfterUpdate.reset();
    expected.showTrafficSpeed = loaded.showTrafficSpeed;
    EXPECT_EQ(loaded, expected);
}

TEST_F(Preferences, LegacyDocumentsMigrate) {
    const std::string base = R"("language":"en","autoConnect":true,"desiredConnected":false,"setupComplete":true)";
    struct Row {
        std::string members;
        bool countryRouting;
        std::optional<bool> showTrafficSpeed;
    };
    // With no countryRouting stored, it is derived from the policy: on if a rule is enabled,
    // unless filteringEnabled is false. So the first row gives true, the second false despite the
    // same rules, and the empty list false. showTrafficSpeed takes over an old showSessionTime,
    // else it is false.
    const Row rows[] = {
        {R"("policy":{"rules":[{"enabled":false},{"enabled":true}]})", true, false},
        {R"("policy":{"rules":[{"enabled":false},{"enabled":true}]},"filteringEnabled":false)", false, false},
        {R"("policy":{"rules":[{"enabled":true}]},"filteringEnabled":true,"showSessionTime":true)", true, true},
        {R"("policy":{"rules":[]})", false, false},
    };
    for (const auto& row : rows) {
        storeText("{" + base + "," + row.members + "}");
        auto loaded = AppPreferences::load(store);
        EXPECT_EQ(loaded.countryRouting, row.countryRouting) << row.members;
        // The notice is due exactly where the migration left routing on.
        EXPECT_EQ(loaded.routingNotice, row.countryRouting) << row.members;
        EXPECT_EQ(loaded.showTrafficSpeed, row.showTrafficSpeed) << row.members;
        EXPECT_TRUE(loaded.needsMigrationSave) << row.members;
        // Migration understands the old form, so it keeps no copy.
        EXPECT_FALSE(recovery()) << row.members;
    }
    // A rule without "enabled" fails the decoding and takes the repair path.
    storeText("{" + base + R"(,"policy":{"rules":[{}]}})");
    // The result is not needed: the rows above left no recovery copy, so one found now comes from
    // this load.
    AppPreferences::load(store);
    EXPECT_TRUE(recovery());
}

TEST_F(Preferences, SmallReadingRules) {
    // An unknown protocol mode reads as "auto" without a repair.
    storeText(
        R"({"language":"en","countryRouting":true,"autoConnect":true,"desiredConnected":false,"setupComplete":false,)"
        R"("protocolMode":"tcp","routingNotice":true})");
    auto loaded = AppPreferences::load(store);
    EXPECT_EQ(loaded.protocolMode, "auto");
    EXPECT_FALSE(loaded.needsMigrationSave);
    EXPECT_FALSE(recovery());
    // Both traffic flags absent: false, which the next save writes.
    EXPECT_EQ(loaded.showTrafficSpeed, false);
    loaded.save(store);
    auto saved = std::get<UserDefaults::Data>(*store.value(AppPreferences::storageKey));
    EXPECT_EQ(nlohmann::json::parse(saved.begin(), saved.end())["showTrafficSpeed"], false);
    // "showSessionTime" true with no "showTrafficSpeed" migrates.
    storeText(
        R"({"language":"en","countryRouting":false,"autoConnect":true,"desiredConnected":false,"setupComplete":false,)"
        R"("showSessionTime":true})");
    // Only the older flag is stored, so its value is carried over and the document is marked for
    // saving.
    loaded = AppPreferences::load(store);
    EXPECT_EQ(loaded.showTrafficSpeed, true);
    EXPECT_TRUE(loaded.needsMigrationSave);
}

TEST_F(Preferences, LanguagesComeFromTheEnvironment) {
    ::setenv("LANGUAGE", "de_DE:ru_RU", 1);
    // LANGUAGE is a list split at colons. The default skips German and takes Russian from second
    // place, while systemLanguage does not go past the unsupported first entry.
    EXPECT_EQ(AppPreferences::defaultLanguage(), "ru");
    EXPECT_EQ(AppPreferences::systemLanguage(), std::nullopt);
    ::setenv("LANGUAGE", "de_DE", 1);
    EXPECT_EQ(AppPreferences::defaultLanguage(), "en");
    ::unsetenv("LANGUAGE");
    ::setenv("LC_MESSAGES", "ru_RU.UTF-8", 1);
    ::setenv("LANG", "en_US.UTF-8", 1);
    // LC_MESSAGES outranks LANG, and its value is returned whole, encoding included.
    EXPECT_EQ(AppPreferences::preferredLanguages(), std::vector<std::string>{"ru_RU.UTF-8"});
    EXPECT_EQ(AppPreferences::systemLanguage(), "ru");
    ::setenv("LC_ALL", "C", 1);
    // LC_ALL outranks the Russian LC_MESSAGES that is still set, and "C" names no language, so the
    // list is empty and the default falls back to English.
    EXPECT_TRUE(AppPreferences::preferredLanguages().empty());
    EXPECT_EQ(AppPreferences::defaultLanguage(), "en");
}

TEST_F(Preferences, MarkingAnUpdateResultReportsEachResultOnce) {
    auto preferences = AppPreferences::defaults();
    using Phase = Brisko::UpdateProgress::Phase;
    // The mark joins phase and version, so a change in either one counts as a new result, and just
    // an exact repeat gives false.
    EXPECT_TRUE(preferences.markUpdateResultSeen(Phase::rolledBack, "1.2.0"));
    EXPECT_EQ(preferences.updateResultSeen, "rolledBack:1.2.0");
    EXPECT_FALSE(preferences.markUpdateResultSeen(Phase::rolledBack, "1.2.0"));
    EXPECT_TRUE(preferences.markUpdateResultSeen(Phase::rolledBack, "1.2.1"));
    EXPECT_TRUE(preferences.markUpdateResultSeen(Phase::failed, "1.2.1"));
}

TEST_F(Preferences, AFailedSaveRaisesAndTheOldDocumentStillLoads) {
    storeText(current);
    auto before = platform::readFile(store.file());
    auto preferences = AppPreferences::load(store);
    // 200 entries of 50 characters make over 10,000 bytes, far beyond the 16 bytes of room left
    // below.
    preferences.sites.assign(200, std::string(50, 's'));

    // Going over the size limit raises SIGXFSZ, which would end the process; ignored, it lets the
    // write fail with an error that save() can throw.
    auto previous = ::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // Lowers just the soft limit, which an ordinary user may raise again. It applies to the whole
    // process, so it is restored right after the save.
    small.rlim_cur = before.size() + 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    EXPECT_THROW(preferences.save(store), std::system_error);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous);

    // Equal bytes show that the failed save left the old file untouched rather than cut short.
    EXPECT_EQ(platform::readFile(store.file()), before);
    auto reloaded = AppPreferences::load(store);
    EXPECT_EQ(reloaded.sites, std::vector<std::string>{"a.example"});
    EXPECT_FALSE(reloaded.needsMigrationSave);
}

}  // namespace
