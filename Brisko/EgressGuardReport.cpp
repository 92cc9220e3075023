/*
 * Finds, reads and presents the egress guard's report. read yields a Report or nothing, and state
 * and toJson take that optional directly, so a failed read comes out as "unknown" without a code.
 */
#include "Brisko/EgressGuardReport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Brisko/Brand.h"
#include "platform/SystemRoot.h"

namespace Brisko::EgressGuardReport {

// Through the system root alone: velko reads this and links nothing more.
std::filesystem::path path() {
    return platform::systemPath(std::string(Brand::literal::runtimeDirectory) + "/egress-guard.json");
}

std::optional<Report> read() noexcept {
    try {
        int fd = ::open(path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        struct stat info {};
        std::string text;
        // Checks the opened descriptor, so the answers concern the very file that is read. A
        // refused file leaves text empty, which fails to parse and ends as nullopt.
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == 0 && info.st_size <= 4096) {
            text.resize(static_cast<std::size_t>(info.st_size));
            ssize_t got = ::read(fd, text.data(), text.size());
            text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        }
        ::close(fd);
        auto document = nlohmann::json::parse(text, nullptr, false);
        // The null default makes a missing member fail its type test just like a mistyped one.
        if (!document.is_object() || !document.value("wanted", nlohmann::json()).is_boolean() ||
            !document.value("inForce", nlohmann::json()).is_boolean() ||
            !document.value("code", nlohmann::json()).is_string())
            return std::nullopt;
        return Report{document["wanted"].get<bool>(), document["inForce"].get<bool>(),
                      document["code"].get<std::string>()};
    } catch (...) {
        return std::nullopt;
    }
}

std::string state(const std::optional<Report>& report) {
    if (!report) return "unknown";
    // Loaded rules count first: inForce without wanted still gives "inForce", not "off".
    if (report->inForce) return "inForce";
    return report->wanted ? "notInForce" : "off";
}

nlohmann::json toJson(const std::optional<Report>& report) {
    nlohmann::json out = {{"state", state(report)}};
    if (report) out["code"] = report->code;
    return out;
}

}  // namespace Brisko::EgressGuardReport
