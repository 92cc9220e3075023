#include "platform/DevelopmentSettings.h"

#include <cstdlib>

namespace platform {

std::string_view variableName(DevelopmentSetting setting) {
    switch (setting) {
        case DevelopmentSetting::systemRoot:
            return "VELKO_SYSTEM_ROOT";
        case DevelopmentSetting::toolRoot:
            return "VELKO_TOOL_ROOT";
        case DevelopmentSetting::teamKeys:
            return "VELKO_TEAM_KEYS";
        case DevelopmentSetting::websiteOrigin:
            return "VELKO_WEBSITE_ORIGIN";
        case DevelopmentSetting::serviceOrigin:
            return "VELKO_SERVICE_ORIGIN";
        case DevelopmentSetting::accountOrigin:
            return "VELKO_ACCOUNT_ORIGIN";
        case DevelopmentSetting::serviceCaFile:
            return "VELKO_SERVICE_CA_FILE";
        case DevelopmentSetting::updateOrigin:
            return "VELKO_UPDATE_ORIGIN";
        case DevelopmentSetting::updatePublicKey:
            return "VELKO_UPDATE_PUBLIC_KEY";
        case DevelopmentSetting::updateCaFile:
            return "VELKO_UPDATE_CA_FILE";
        case DevelopmentSetting::analyticsOrigin:
            return "VELKO_ANALYTICS_ORIGIN";
        case DevelopmentSetting::analyticsQa:
            return "VELKO_ANALYTICS_QA";
        case DevelopmentSetting::analyticsIgnore:
            return "VELKO_ANALYTICS_IGNORE";
        case DevelopmentSetting::agentFolder:
            return "VELKO_AGENT_FOLDER";
        case DevelopmentSetting::runtimeBase:
            return "VELKO_RUNTIME_BASE";
        case DevelopmentSetting::traceUrl:
            return "VELKO_TRACE_URL";
        case DevelopmentSetting::probeTraceHost:
            return "VELKO_PROBE_TRACE_HOST";
        case DevelopmentSetting::probeIpv6TraceHost:
            return "VELKO_PROBE_IPV6_TRACE_HOST";
        case DevelopmentSetting::probeIpv6TraceAddress:
            return "VELKO_PROBE_IPV6_TRACE_ADDRESS";
        case DevelopmentSetting::probeDownloadHost:
            return "VELKO_PROBE_DOWNLOAD_HOST";
        case DevelopmentSetting::probeSplitRouteHost:
            return "VELKO_PROBE_SPLIT_ROUTE_HOST";
        case DevelopmentSetting::probeCaFile:
            return "VELKO_PROBE_CA_FILE";
        case DevelopmentSetting::revealDelayMs:
            return "VELKO_TEST_REVEAL_DELAY_MS";
        case DevelopmentSetting::popoverReleaseMs:
            return "VELKO_TEST_POPOVER_RELEASE_MS";
        case DevelopmentSetting::popoverSizeWaitMs:
            return "VELKO_TEST_POPOVER_SIZE_WAIT_MS";
        case DevelopmentSetting::updateConfirmSeconds:
            return "VELKO_UPDATE_CONFIRM_SECONDS";
        case DevelopmentSetting::verifiedExecutables:
            return "VELKO_VERIFIED_EXECUTABLES";
    }
    return {};
}

bool safeForScriptsAndPropertyLists(std::string_view value) {
    // The length of 6 is given because the set itself holds a NUL, at which a plain literal would
    // end. "/srv/a&b" is refused; an empty value passes.
    return value.find_first_of(std::string_view("\n\r<>&\0", 6)) == std::string_view::npos;
}

std::optional<std::string> developmentSetting(DevelopmentSetting setting) {
    if (releaseBuild && !readInReleaseBuilds(setting)) {
        return std::nullopt;
    } else {
        // getenv needs a terminated string, which a string_view does not promise, so the name goes
        // through a std::string.
        const char* value = std::getenv(std::string(variableName(setting)).c_str());
        if (value == nullptr || *value == '\0') return std::nullopt;
        // Copied at once, as a later change of the environment may overwrite what getenv returned.
        std::string text(value);
        // front() is in range, since an empty value has returned already. "sandbox" is refused for
        // its missing slash, "/tmp/a<b" for the markup.
        if (setting == DevelopmentSetting::systemRoot || setting == DevelopmentSetting::toolRoot) {
            // A relative root would make every system path depend on the
            // working folder; one with markup or a line break could break
            // out of the install script or a property list it is written to.
            if (text.front() != '/' || !safeForScriptsAndPropertyLists(text)) return std::nullopt;
        }
        return text;
    }
}

}  // namespace platform
