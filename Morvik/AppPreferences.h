#pragma once
// The user's settings and the update flow's markers, kept as one JSON
// document under "vpn.preferences.v1" in the app's user defaults. Loaded
// once by the coordinator, saved whole after each change.
//
// - load() never fails: no document gives the defaults; a document that is
//   not data, does not decode or names a language other than "ru" and "en"
//   is copied aside byte for byte under "vpn.preferences.recovery" and
//   replaced by the policy core's repair of it (country routing off, no
//   pending connection, no routing notice), with needsMigrationSave set.
//   An older document shape (a rule list under "policy", "showSessionTime")
//   is migrated, also with needsMigrationSave set.
// - save() raises std::system_error when the document cannot be written
//   (full disk, read-only home); nothing is then saved and the previous
//   document stays whole. The caller keeps needsMigrationSave set.
//
// A plain value, used on the main thread; the defaults store may be shared
// with other threads. Languages come from the environment: LANGUAGE (a
// colon list), then the first set of LC_ALL, LC_MESSAGES and LANG; "C" and
// "POSIX" name no language.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Brisko/SitePreferences.h"
#include "Brisko/UpdateManifest.h"
#include "platform/UserDefaults.h"

namespace Morvik {

struct AppPreferences {
    static constexpr std::string_view storageKey = "vpn.preferences.v1";
    static constexpr std::string_view recoveryKey = "vpn.preferences.recovery";

    std::string language = "en";
    bool countryRouting = true;
    Brisko::SitePreferences sitePreferences;
    std::vector<std::string> sites;
    std::vector<std::string> hosts;
    std::vector<std::string> apps;
    bool killSwitch = false;
    std::string protocolMode = "auto";
    bool autoConnect = true;
    bool desiredConnected = false;
    bool setupComplete = false;
    std::optional<std::string> pendingPromo;
    std::optional<bool> resumeAfterUpdate;
    std::optional<bool> showTrafficSpeed;
    bool routingNotice = false;
    std::optional<std::string> updateResultSeen;
    std::optional<std::string> autoUpdateAttemptedVersion;
    std::optional<std::string> updateNotifiedVersion;
    std::optional<std::string> updateReadyNotifiedVersion;
    // In memory only: the loaded value differs from the stored document.
    bool needsMigrationSave = false;

    friend bool operator==(const AppPreferences&, const AppPreferences&) = default;

    // A fresh default value; consults the preferred languages each time.
    static AppPreferences defaults();
    static AppPreferences load(platform::UserDefaults& store);
    void save(platform::UserDefaults& store) const;
    // The repair of a stored document's bytes (possibly empty).
    static AppPreferences recover(std::string_view stored);
    // True when this update result differs from the last one marked.
    bool markUpdateResultSeen(Brisko::UpdateProgress::Phase phase, std::string_view version);

    // Raises Brisko::DecodingError.
    static AppPreferences fromJson(const nlohmann::json& json);
    nlohmann::ordered_json toJson() const;

    // The user's preferred languages, most preferred first.
    static std::vector<std::string> preferredLanguages();
    // "ru" or "en" by the first preferred language that is one of them.
    static std::string defaultLanguage();
    // "ru" or "en" when the first preferred language is one of them.
    static std::optional<std::string> systemLanguage();
};

}  // namespace Morvik
