#include "desktop/diagnostics/Collector.h"
#include "desktop/diagnostics/Incidents.h"
#include "desktop/diagnostics/SystemSources.h"

namespace pindle::sources {

std::vector<Job> source_table() {
    auto tool = [](std::string program, std::vector<std::string> arguments) {
        return [program = std::move(program), arguments = std::move(arguments)] { return plain(program, arguments); };
    };
    return {
        {"interfaces", tool("/sbin/ifconfig", {"-a"})},
        {"routes", tool("/usr/sbin/netstat", {"-rn"})},
        {"dns", tool("/usr/sbin/scutil", {"--dns"})},
        {"proxy", proxy},
        {"reachability", tool("/usr/sbin/scutil", {"--nwi"})},
        {"networkExtensions", tool("/usr/bin/systemextensionsctl", {"list"})},
        {"environment", collect_environment},
        {"service", service},
        {"os-incidents", [] { return mac_incidents(); }},
        {"firewall", firewall},
        {"signing", signing},
    };
}

}  // namespace pindle::sources
