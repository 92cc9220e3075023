/*
 * Converts the settings value to JSON and back, and chooses the interface language from
 * environment variables. load passes the stored bytes to fromJson; when that fails or the language
 * is not supported, it copies them aside and calls recover, which has the core library repair them
 * and decodes the answer through the same fromJson. Both paths start from defaults(), so a fresh
 * value depends on the environment at that moment. Nothing here writes a migrated or repaired
 * value back: needsMigrationSave tells the caller to call save.
 */
#include "Morvik/AppPreferences.h"

#include <cstdlib>
#include <memory>

#include "Brisko/ModelJson.h"
#include "Brisko/RoutingPolicy.h"
#include "ambrel/vpn_client.h"

namespace Morvik {
namespace {

using Brisko::modeljson::ObjectReader;

// The first part of a language tag, lower-cased: "ru" for "ru_RU.UTF-8" or
// "ru-RU"; empty when the tag has none.
std::string firstPart(std::string_view tag) {
    // The encoding or modifier goes first, because a tag may have no region to cut at: "en.UTF-8"
    // would otherwise stay whole and match no interface language.
    auto cut = tag.find_first_of(".@");
    if (cut != std::string_view::npos) tag = tag.substr(0, cut);
    while (!tag.empty() && (tag.front() == '-' || tag.front() == '_')) tag.remove_prefix(1);
    auto end = tag.find_first_of("-_");
    std::string part(tag.substr(0, end));
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF, which a plain char can hold.
    for (char& c : part) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return part;
}

// Judges an entry without its suffix, so "C.UTF-8" is refused just as "C" is. The comparison is
// case-sensitive, and an empty entry, as between two colons, names nothing.
bool namesLanguage(std::string_view entry) {
    auto base = entry.substr(0, entry.find_first_of(".@"));
    return !base.empty() && base != "C" && base != "POSIX";
}

bool isInterfaceLanguage(std::string_view part) { return part == "ru" || part == "en"; }

// Text from bytes, invalid UTF-8 sequences replaced by U+FFFD.
std::string validUTF8(std::string_view bytes) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto byte = static_cast<unsigned char>(bytes[i]);
        // The high bits of the lead byte give the sequence length: 0xD0 >> 5 is 6, so two bytes. A
        // stray continuation byte such as 0x80 fits no pattern and gets 0, which marks it invalid.
        std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 6 ? 2 : (byte >> 4) == 14 ? 3 : (byte >> 3) == 30 ? 4 : 0;
        // This bounds check is what lets the loop below read bytes[i + k] without checking again;
        // a sequence cut off by the end of the input is invalid.
        bool valid = length != 0 && i + length <= bytes.size();
        std::uint32_t code = length == 1 ? byte : length == 2 ? byte & 0x1F : length == 3 ? byte & 0x0F : byte & 0x07;
        for (std::size_t k = 1; valid && k < length; ++k) {
            auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next >> 6) != 2) valid = false;
            code = (code << 6) | (next & 0x3F);
        }
        if (valid) {
            // Indexed by length: the smallest code that needs that many bytes. It refuses overlong
            // forms: C0 80 decodes to 0 with length 2, below 0x80. Surrogates and codes above
            // 0x10FFFF are refused as well.
            static constexpr std::uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
            valid = code >= minimum[length] && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
        }
        if (valid) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            out.append(replacement);
            // Only one byte is skipped, so a good character right after a broken lead byte
            // survives: D0 41 becomes the replacement followed by "A".
            ++i;
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> AppPreferences::preferredLanguages() {
    std::vector<std::string> languages;
    if (const char* list = std::getenv("LANGUAGE"); list && *list) {
        std::string_view rest(list);
        while (!rest.empty()) {
            auto colon = rest.find(':');
            auto entry = rest.substr(0, colon);
            if (namesLanguage(entry)) languages.emplace_back(entry);
            // Without a colon this was the last entry. A trailing colon instead leaves rest empty,
            // which ends the loop.
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (!value || !*value) continue;
        if (namesLanguage(value)) languages.emplace_back(value);
        // The first variable that is set decides, even if it names no language: with LC_ALL=C and
        // LANG=ru_RU.UTF-8 nothing is added, since LC_ALL overrides LANG.
        break;
    }
    return languages;
}

std::string AppPreferences::defaultLanguage() {
    for (const auto& language : preferredLanguages()) {
        auto part = firstPart(language);
        if (isInterfaceLanguage(part)) return part;
    }
    return "en";
}

// Looks at the first language alone, where defaultLanguage searches the whole list: for "de:ru"
// this yields nothing while defaultLanguage yields "ru".
std::optional<std::string> AppPreferences::systemLanguage() {
    auto languages = preferredLanguages();
    if (languages.empty()) return std::nullopt;
    auto part = firstPart(languages.front());
    if (isInterfaceLanguage(part)) return part;
    return std::nullopt;
}

AppPreferences AppPreferences::defaults() {
    AppPreferences preferences;
    preferences.language = defaultLanguage();
    preferences.countryRouting = Brisko::RoutingPolicy::initial().countryRouting;
    return preferences;
}

AppPreferences AppPreferences::fromJson(const nlohmann::json& json) {
    ObjectReader reader(json);
    AppPreferences out = defaults();
    out.language = reader.required<std::string>("language");
    if (reader.has("sitePreferences")) {
        // The nested decoder reports paths relative to its own object, so the key is put in front
        // as the error passes through.
        try {
            out.sitePreferences = Brisko::SitePreferences::fromJson(reader.object().at("sitePreferences"));
        } catch (Brisko::DecodingError& error) {
            error.prependPath("sitePreferences");
            throw;
        }
    }
    out.sites = reader.value<std::vector<std::string>>("sites", {});
    out.hosts = reader.value<std::vector<std::string>>("hosts", {});
    out.apps = reader.value<std::vector<std::string>>("apps", {});
    out.autoConnect = reader.required<bool>("autoConnect");
    out.desiredConnected = reader.required<bool>("desiredConnected");
    out.setupComplete = reader.required<bool>("setupComplete");
    out.pendingPromo = reader.optional<std::string>("pendingPromo");
    out.resumeAfterUpdate = reader.optional<bool>("resumeAfterUpdate");
    out.killSwitch = reader.value<bool>("killSwitch", false);
    auto mode = reader.optional<std::string>("protocolMode");
    // An unknown mode falls back to "auto" instead of failing, so it does not send the whole
    // document to recovery.
    out.protocolMode = mode && (*mode == "auto" || *mode == "wireguard" || *mode == "vless") ? *mode : "auto";

    // These conditions test whether the key is present, not its value: a stored false still
    // counts. The older key is consulted only without the newer one, and the field always ends up
    // set, so a saved document takes the first branch next time.
    if (auto speed = reader.optional<bool>("showTrafficSpeed")) {
        out.showTrafficSpeed = speed;
    } else if (auto legacy = reader.optional<bool>("showSessionTime")) {
        out.showTrafficSpeed = legacy;
        out.needsMigrationSave = true;
    } else {
        out.showTrafficSpeed = false;
    }

    out.updateResultSeen = reader.optional<std::string>("updateResultSeen");
    out.autoUpdateAttemptedVersion = reader.optional<std::string>("autoUpdateAttemptedVersion");
    out.updateNotifiedVersion = reader.optional<std::string>("updateNotifiedVersion");
    out.updateReadyNotifiedVersion = reader.optional<std::string>("updateReadyNotifiedVersion");

    // The presence of "countryRouting" marks the current shape; "policy" is then not read at all.
    if (auto routing = reader.optional<bool>("countryRouting")) {
        out.countryRouting = *routing;
        out.routingNotice = reader.value<bool>("routingNotice", false);
    } else {
        // The older shape: a rule list whose any enabled rule meant routing.
        bool anyEnabled = false;
        const auto policy = json.find("policy");
        // A missing policy is an error here, not an empty rule list; load answers it with a repair
        // instead of silently turning routing off.
        if (policy == json.end() || policy->is_null()) {
            throw Brisko::DecodingError(Brisko::DecodingError::Kind::keyNotFound, {"policy"},
                                        "No value associated with key \"policy\".");
        }
        try {
            ObjectReader policyReader(*policy);
            const auto rules = policy->find("rules");
            if (rules == policy->end() || rules->is_null()) {
                throw Brisko::DecodingError(Brisko::DecodingError::Kind::keyNotFound, {"rules"},
                                            "No value associated with key \"rules\".");
            }
            if (!rules->is_array()) {
                try {
                    Brisko::modeljson::throwTypeMismatch("an array", *rules);
                } catch (Brisko::DecodingError& error) {
                    error.prependPath("rules");
                    throw;
                }
            }
            // The loop does not stop at the first enabled rule, so a malformed later rule still
            // fails the document. Path parts are added from the inside out: an error in the third
            // rule is reported under policy, rules, 2.
            for (std::size_t i = 0; i < rules->size(); ++i) {
                try {
                    if (ObjectReader((*rules)[i]).required<bool>("enabled")) anyEnabled = true;
                } catch (Brisko::DecodingError& error) {
                    error.prependPath(std::to_string(i));
                    error.prependPath("rules");
                    throw;
                }
            }
        } catch (Brisko::DecodingError& error) {
            error.prependPath("policy");
            throw;
        }
        auto filtering = reader.optional<bool>("filteringEnabled");
        // filtering is an optional, so the comparison holds only for a stored false. With one
        // enabled rule, an absent "filteringEnabled" gives routing and its notice on, while false
        // gives both off.
        out.countryRouting = filtering == false ? false : anyEnabled;
        out.routingNotice = out.countryRouting;
        out.needsMigrationSave = true;
    }
    return out;
}

// The ordered JSON type keeps keys in insertion order, so equal values give equal text.
// needsMigrationSave is left out because it describes the loaded copy, not the settings.
nlohmann::ordered_json AppPreferences::toJson() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["language"] = language;
    out["countryRouting"] = countryRouting;
    out["sitePreferences"] = sitePreferences.toJson();
    out["sites"] = sites;
    out["hosts"] = hosts;
    out["apps"] = apps;
    out["killSwitch"] = killSwitch;
    out["protocolMode"] = protocolMode;
    out["autoConnect"] = autoConnect;
    out["desiredConnected"] = desiredConnected;
    out["setupComplete"] = setupComplete;
    Brisko::modeljson::putIfPresent(out, "pendingPromo", pendingPromo);
    Brisko::modeljson::putIfPresent(out, "resumeAfterUpdate", resumeAfterUpdate);
    Brisko::modeljson::putIfPresent(out, "showTrafficSpeed", showTrafficSpeed);
    out["routingNotice"] = routingNotice;
    Brisko::modeljson::putIfPresent(out, "updateResultSeen", updateResultSeen);
    Brisko::modeljson::putIfPresent(out, "autoUpdateAttemptedVersion", autoUpdateAttemptedVersion);
    Brisko::modeljson::putIfPresent(out, "updateNotifiedVersion", updateNotifiedVersion);
    Brisko::modeljson::putIfPresent(out, "updateReadyNotifiedVersion", updateReadyNotifiedVersion);
    // The inner braces form a key and value pair, so this is an object with an empty "rules"
    // array. fromJson skips it because "countryRouting" is written too.
    out["policy"] = {{"rules", nlohmann::ordered_json::array()}};
    out["policySchema"] = 2;
    return out;
}

void AppPreferences::save(platform::UserDefaults& store) const {
    auto text = toJson().dump();
    // Stored as bytes because load accepts only the Data alternative; any other type would be sent
    // to recovery.
    store.set(storageKey, platform::UserDefaults::Data(text.begin(), text.end()));
}

AppPreferences AppPreferences::recover(std::string_view stored) {
    auto defaultsText = defaults().toJson().dump();
    auto storedText = validUTF8(stored);
    // The returned string belongs to the core library, so the unique_ptr gives it back through
    // vpn_client_string_free on every way out; a null answer is not freed.
    std::unique_ptr<char, void (*)(char*)> answer(
        vpn_client_recover_preferences(storedText.c_str(), defaultsText.c_str()), vpn_client_string_free);
    if (answer) {
        // With exceptions switched off, a parse failure yields a discarded value. That case and a
        // decoding error both fall through to the built-in repair below.
        auto json = nlohmann::json::parse(answer.get(), nullptr, false);
        try {
            if (!json.is_discarded()) return fromJson(json);
        } catch (const Brisko::DecodingError&) {}
    }
    // The core answers for every defaults object; should it not, the repair
    // still ends in its documented shape.
    AppPreferences repaired = defaults();
    // Set explicitly because defaults() takes its routing value from the initial policy, which may
    // have it on.
    repaired.countryRouting = false;
    repaired.routingNotice = false;
    repaired.desiredConnected = false;
    repaired.resumeAfterUpdate = false;
    return repaired;
}

AppPreferences AppPreferences::load(platform::UserDefaults& store) {
    auto stored = store.value(storageKey);
    if (!stored) return defaults();
    const auto* data = std::get_if<platform::UserDefaults::Data>(&*stored);
    if (data) {
        auto json = nlohmann::json::parse(data->begin(), data->end(), nullptr, false);
        if (!json.is_discarded()) {
            try {
                auto decoded = fromJson(json);
                // fromJson accepts any text as the language, so the limit is applied here: a
                // document naming "de" decodes but still goes to repair.
                if (decoded.language == "ru" || decoded.language == "en") return decoded;
            } catch (const Brisko::DecodingError&) {}
        }
    }
    try {
        // The copy has to come before the caller saves the repaired value, because that save
        // overwrites storageKey.
        store.set(recoveryKey, *stored);
    } catch (const std::exception&) {
        // load never fails; a copy that cannot be written is lost, and the
        // broken document itself stays until the repaired one replaces it.
    }
    // A stored value of another type has no bytes to offer, so recover gets empty input.
    auto repaired = recover(data ? std::string_view(reinterpret_cast<const char*>(data->data()), data->size())
                                 : std::string_view());
    repaired.needsMigrationSave = true;
    return repaired;
}

// The phase is part of the key, so the same version counts as new once its phase changes. An unset
// marker equals no key. Only the value in memory changes; the caller has to save it.
bool AppPreferences::markUpdateResultSeen(Brisko::UpdateProgress::Phase phase, std::string_view version) {
    auto key = std::string(Brisko::toString(phase)) + ":" + std::string(version);
    if (updateResultSeen == key) return false;
    updateResultSeen = std::move(key);
    return true;
}

}  // namespace Morvik
