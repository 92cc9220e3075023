// The update feed and the sign-in callback arrive from outside: any bytes
// must be refused with the documented errors, never crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "Brisko/SignInAttempt.h"
#include "Brisko/SignedUpdate.h"

// Only the documented error types are caught below. Any other exception leaves the function and
// ends the run, which is how the fuzzer reports it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    // A fixed time makes the same input take the same path on every run, so a finding can be
    // reproduced.
    const auto now = Brisko::UpdateClock::time_point(std::chrono::seconds(1'800'000'000));
    const std::string prefix = "https://download.example.com/releases/velkovpn/updates/";
    auto json = nlohmann::json::parse(bytes, nullptr, false);
    if (!json.is_discarded()) {
        try {
            auto update = json.get<Brisko::SignedUpdate>();
            (void)update.verify("AYX166DwFY/RYzqlpXM9Xg/r+cUa3DRONEnHVxLJLLc=", now, prefix);
        } catch (const Brisko::UpdateError&) {
        } catch (const nlohmann::json::exception&) {}
        // The same JSON is also read as a bare manifest, in its own try block, so the manifest
        // checks are reached even when reading or verifying it as a signed update has failed.
        try {
            json.get<Brisko::UpdateManifest>().validate(now, prefix);
        } catch (const Brisko::UpdateError&) {
        } catch (const nlohmann::json::exception&) {}
    }
    try {
        (void)Brisko::ReleaseVersion(bytes);
    } catch (const Brisko::UpdateError&) {}
    static const Brisko::LoginAttempt attempt(false);
    try {
        (void)attempt.code(bytes);
        (void)attempt.code("com.velkovpn.desktop://auth/callback?state=" + attempt.state() + "&" + bytes);
    } catch (const Brisko::LoginAttemptError&) {}
    return 0;
}
