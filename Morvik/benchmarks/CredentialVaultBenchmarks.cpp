// A vault load and a save, beside a bare D-Bus round trip to the Secret
// Service, to show what the vault adds to the bus itself. Needs the D-Bus
// session with a keyring that the tests run in.
#include <benchmark/benchmark.h>

#include <gio/gio.h>

#include <cstdlib>

#include "Morvik/Credential.h"
#include "Morvik/CredentialVault.h"
#include "platform/UUID.h"

namespace {

// Tests only that the variable is set; it opens no connection. SkipWithError marks the run but
// does not leave the function, so callers must return on false.
bool haveBus(benchmark::State& state) {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) return true;
    state.SkipWithError("no D-Bus session with a keyring");
    return false;
}

// The connection is made before the loop, so each iteration times one blocking call and its reply.
void SecretServicePing(benchmark::State& state) {
    if (!haveBus(state)) return;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        state.SkipWithError("no session bus");
        g_clear_error(&error);
        return;
    }
    for (auto _ : state) {
        GVariant* answer = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                       "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                                       G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (!answer) {
            state.SkipWithError("the Secret Service does not answer");
            g_clear_error(&error);
            // Leaves the loop rather than the function, so the bus reference is still released
            // below.
            break;
        }
        g_variant_unref(answer);
    }
    g_object_unref(bus);
}
// Wall-clock time, because the thread mostly waits for another process and CPU time would miss
// that.
BENCHMARK(SecretServicePing)->UseRealTime();

// The random service name keeps each fixture's records apart from others, and the destructor
// removes them. `service` must stay declared before `vault`, which is initialised from it.
struct Fixture {
    std::string service = "com.velkovpn.bench." + platform::UUID::random().toString();
    Morvik::CredentialVault vault{std::nullopt, service};
    Morvik::Credential credential{42, "user", std::string(800, 'a'), std::string(64, 'r'), 730987200.5};
    ~Fixture() {
        try {
            vault.deleteAll();
        } catch (...) {}
    }
};

// The first save finds a new service name; later ones reuse a key already saved.
void VaultSave(benchmark::State& state) {
    if (!haveBus(state)) return;
    Fixture fixture;
    for (auto _ : state) fixture.vault.save(fixture.credential, "session");
}
BENCHMARK(VaultSave)->UseRealTime();

void VaultLoad(benchmark::State& state) {
    if (!haveBus(state)) return;
    Fixture fixture;
    // Saved once outside the timing, so that the loop has a record to load.
    fixture.vault.save(fixture.credential, "session");
    for (auto _ : state) benchmark::DoNotOptimize(fixture.vault.load<Morvik::Credential>("session"));
}
BENCHMARK(VaultLoad)->UseRealTime();

}  // namespace
