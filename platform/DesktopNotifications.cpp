/*
 * Sends each notice as an asynchronous D-Bus call and turns a later click on it back into the
 * caller's identifier. post starts the call, notified stores the id from the server's reply beside
 * the identifier, and actionInvoked looks that id up when the signal comes. The D-Bus callbacks
 * hold the shared State weakly, so a reply or signal that arrives after the object is gone does
 * nothing.
 */
#include "platform/DesktopNotifications.h"

#include <gio/gio.h>

#include <cstdint>
#include <deque>
#include <utility>

namespace platform {

namespace {

constexpr const char* serverName = "org.freedesktop.Notifications";
constexpr const char* serverPath = "/org/freedesktop/Notifications";
constexpr std::size_t remembered = 64;

}  // namespace

struct DesktopNotifications::State {
    GDBusConnection* bus = nullptr;
    guint subscription = 0;
    // The server's id and the caller's identifier, oldest first; an entry exists only once the
    // reply has come.
    std::deque<std::pair<std::uint32_t, std::string>> posted;
    Activated activated;
};

namespace {

using State = DesktopNotifications::State;

void actionInvoked(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                   gpointer data) {
    auto state = static_cast<std::weak_ptr<State>*>(data)->lock();
    // The type is checked before g_variant_get, whose format string must fit the value.
    if (!state || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
    guint32 id = 0;
    const gchar* action = nullptr;
    // The & borrows the text from parameters, so action is not freed and must not outlive this
    // call.
    g_variant_get(parameters, "(u&s)", &id, &action);
    if (action == nullptr || std::string_view(action) != "default") return;
    for (const auto& [postedID, identifier] : state->posted) {
        if (postedID != id) continue;
        // A copy: the callback may post again and change the list.
        const std::string found = identifier;
        if (state->activated) state->activated(found);
        return;
    }
}

struct Pending {
    std::weak_ptr<State> state;
    std::string identifier;
};

void notified(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes over what post allocated, so each way out frees it.
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply == nullptr) {
        g_clear_error(&error);
        return;
    }
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    auto state = pending->state.lock();
    if (!state) return;
    state->posted.emplace_back(id, std::move(pending->identifier));
    // The 65th entry pushes out the oldest, whose click then finds no match.
    if (state->posted.size() > remembered) state->posted.pop_front();
}

}  // namespace

DesktopNotifications::DesktopNotifications(const std::string& address) : state_(std::make_shared<State>()) {
    GError* error = nullptr;
    if (address.empty()) {
        state_->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    } else {
        state_->bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
    }
    // Failure is read from the null bus below, so the error itself can go.
    g_clear_error(&error);
    if (state_->bus == nullptr) return;
    // The bus delivers the server's signals only from the name's owner.
    state_->subscription =
        g_dbus_connection_signal_subscribe(state_->bus, serverName, serverName, "ActionInvoked", serverPath, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, actionInvoked, new std::weak_ptr<State>(state_),
                                           [](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); });
}

DesktopNotifications::~DesktopNotifications() {
    if (state_->bus == nullptr) return;
    if (state_->subscription != 0) g_dbus_connection_signal_unsubscribe(state_->bus, state_->subscription);
    g_object_unref(state_->bus);
}

bool DesktopNotifications::connected() const { return state_->bus != nullptr; }

void DesktopNotifications::onActivated(Activated activated) { state_->activated = std::move(activated); }

bool DesktopNotifications::post(const Notice& notice) {
    if (state_->bus == nullptr) return false;
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // Actions are a flat list of key and label in turn, so these two strings make one action.
    // actionInvoked accepts just this key.
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", notice.application.c_str());
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "x-velko-identifier", g_variant_new_string(notice.identifier.c_str()));
    // 0 asks for a new notice instead of replacing one, and -1 leaves the expiry to the server.
    // The call below takes over the floating parameters.
    GVariant* parameters = g_variant_new("(susssasa{sv}i)", notice.application.c_str(), 0u, "", notice.summary.c_str(),
                                         notice.body.c_str(), &actions, &hints, -1);
    auto* pending = new Pending{state_, notice.identifier};
    g_dbus_connection_call(state_->bus, serverName, serverPath, serverName, "Notify", parameters, G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, notified, pending);
    return true;
}

}  // namespace platform
