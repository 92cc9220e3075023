/*
 * Names the diagnostic sources and pairs each with the callable that gathers it; building the
 * table runs none of them.
 */
#include "desktop/diagnostics/Collector.h"
#include "desktop/diagnostics/Incidents.h"
#include "desktop/diagnostics/SystemSources.h"

namespace pindle::sources {

std::vector<Job> source_table() {
    // The lambda owns its program name and arguments, so the job can still run after this function
    // has returned.
    auto tool = [](std::string program, std::vector<std::string> arguments) {
        return [program = std::move(program), arguments = std::move(arguments)] { return plain(program, arguments); };
    };
    return {
        {"interfaces", tool("/usr/sbin/ip", {"-j", "address", "show"})},
        {"routes", routes},
        {"dns", dns},
        {"proxy", proxy},
        {"reachability", reachability},
        {"networkExtensions", tool("/usr/sbin/ip", {"-j", "-details", "link", "show"})},
        {"environment", collect_environment},
        {"service", service},
        {"os-incidents", [] { return os_incidents(); }},
        {"firewall", firewall},
        {"signing", signing},
    };
}

}  // namespace pindle::sources
