// velko-ui-preview: serves the embedded page over plain HTTP on a loopback port, with
// the same lookup and policy as the app's own scheme, so the page can be opened in a
// browser (the preview) and driven by the browser tests.
//
//   velko-ui-preview [--port N] [--service-origin URL] [--analytics-origin URL]
//
// Prints "http://127.0.0.1:PORT/" once listening; ends on SIGTERM or SIGINT.
#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/app/ui/AssetServer.h"

namespace {
httplib::Server* running = nullptr;
void stop(int) {
    if (running) running->stop();
}
}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    wrenfield::assets::PolicyOrigins origins{VELKO_PAGE_SERVICE_ORIGIN, VELKO_PAGE_ANALYTICS_ORIGIN};
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view option = argv[i];
        if (option == "--port") {
            port = std::atoi(argv[i + 1]);
        } else if (option == "--service-origin") {
            origins.service = argv[i + 1];
        } else if (option == "--analytics-origin") {
            origins.analytics = argv[i + 1];
        } else {
            std::fprintf(stderr, "velko-ui-preview: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    httplib::Server server;
    server.Get(".*", [&](const httplib::Request& request, httplib::Response& response) {
        const auto answer = wrenfield::assets::answer(request.path, origins);
        if (!answer) {
            response.status = 500;
            return;
        }
        if (answer->content_security_policy) {
            response.set_header("Content-Security-Policy", *answer->content_security_policy);
        }
        response.set_content(answer->body, answer->content_type);
    });
    const int bound =
        port > 0 ? (server.bind_to_port("127.0.0.1", port) ? port : -1) : server.bind_to_any_port("127.0.0.1");
    if (bound <= 0) {
        std::fprintf(stderr, "velko-ui-preview: cannot listen on 127.0.0.1:%d\n", port);
        return 1;
    }
    running = &server;
    std::signal(SIGTERM, stop);
    std::signal(SIGINT, stop);
    std::printf("http://127.0.0.1:%d/\n", bound);
    std::fflush(stdout);
    server.listen_after_bind();
    return 0;
}
