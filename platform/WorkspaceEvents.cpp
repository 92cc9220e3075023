/*
 * Turns D-Bus signals from logind into calls to registered handlers. The constructor starts an
 * asynchronous connection; adopt then watches the logind name, and each new owner leads to a sleep
 * subscription and a session look-up, whose answer leads to the property subscription. All of this
 * shares one State, which callbacks reach only through weak references, so destroying the object
 * ends the chain wherever it stands. Steps that start GLib work push the state's context first,
 * and answers carry an owner generation so that those from an earlier owner are ignored.
 */
#include "platform/WorkspaceEvents.h"

#include <gio/gio.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace platform {

namespace {

constexpr const char* logindName = "org.freedesktop.login1";
constexpr const char* managerPath = "/org/freedesktop/login1";
constexpr const char* managerInterface = "org.freedesktop.login1.Manager";
constexpr const char* sessionInterface = "org.freedesktop.login1.Session";
constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";
constexpr int callTimeoutMs = 10'000;

}  // namespace

// Everything the callbacks share. WorkspaceEvents holds the lasting strong reference; a callback
// takes another only while it runs. There is no lock, so all access must stay on the thread that
// iterates context.
struct WorkspaceEvents::State {
    struct Observer {
        std::uint64_t id;
        Notification notification;
        std::function<void()> handler;
    };

    GMainContext* context = nullptr;
    GCancellable* cancellable = g_cancellable_new();
    GDBusConnection* connection = nullptr;
    guint nameWatch = 0;
    guint sleepSubscription = 0;
    guint sessionSubscription = 0;
    // The unique name of logind's current owner; empty while none.
    std::string owner;
    std::string sessionPath;
    // Raised at every change of owner, so a late answer for an old one is
    // dropped.
    std::uint64_t ownerGeneration = 0;
    // Empty until the current owner first reports a value, which tells "not known yet" from
    // inactive.
    std::optional<bool> active;
    std::vector<Observer> observers;
    // Ids only go up and are not reused, so a token can't remove an observer registered after its
    // own.
    std::uint64_t nextObserver = 1;

    ~State() {
        // Cancelled first, so calls still in flight finish with an error; their callbacks then
        // free their data and find no state. The connection is released only after the
        // subscriptions and the name watch that use it.
        g_cancellable_cancel(cancellable);
        unsubscribe();
        if (nameWatch != 0) g_bus_unwatch_name(nameWatch);
        if (connection) g_object_unref(connection);
        g_object_unref(cancellable);
        if (context) g_main_context_unref(context);
    }

    // Zero means not subscribed, so this may be called at any stage, even before a connection
    // exists or twice in a row. Unsubscribing also makes GLib free the weak reference given to
    // each subscription.
    void unsubscribe() {
        if (connection && sleepSubscription != 0) g_dbus_connection_signal_unsubscribe(connection, sleepSubscription);
        if (connection && sessionSubscription != 0)
            g_dbus_connection_signal_unsubscribe(connection, sessionSubscription);
        sleepSubscription = 0;
        sessionSubscription = 0;
    }

    void dispatch(Notification notification) {
        // Handlers are copied out first because one may call observe or drop a token, which
        // changes observers during the loop. An observer added by a handler is not called for the
        // notification in progress.
        std::vector<std::pair<std::uint64_t, std::function<void()>>> due;
        for (const auto& observer : observers) {
            if (observer.notification == notification) due.emplace_back(observer.id, observer.handler);
        }
        for (auto& [id, handler] : due) {
            // A handler that dropped a later token stops it at once.
            const bool still = std::any_of(observers.begin(), observers.end(),
                                           [id = id](const Observer& observer) { return observer.id == id; });
            if (still && handler) handler();
        }
    }

    void activeChanged(bool value) {
        // An empty optional equals neither true nor false, so the first report always notifies;
        // after that, only a change does. Reports of true, true, false give two notifications.
        if (active == value) return;
        active = value;
        dispatch(value ? Notification::sessionDidBecomeActive : Notification::sessionDidResignActive);
    }
};

namespace {

using State = WorkspaceEvents::State;
using Weak = std::weak_ptr<State>;

// Callbacks get a heap copy of a weak reference, freed by GLib (or by the
// one-shot callback itself), so nothing runs on a state that is gone.
gpointer hold(const std::shared_ptr<State>& state) { return new Weak(state); }
void release(gpointer data) { delete static_cast<Weak*>(data); }
// Returns null once the state is gone, so every callback must test the result before using it.
std::shared_ptr<State> lock(gpointer data) { return static_cast<Weak*>(data)->lock(); }

// Runs with the state's context as the thread's default, so the callbacks
// GLib starts here are dispatched on it.
struct ContextScope {
    GMainContext* context;
    // Pushes and pops must pair up in reverse order on one thread, which the scope guarantees on
    // every way out.
    explicit ContextScope(GMainContext* context) : context(context) { g_main_context_push_thread_default(context); }
    ~ContextScope() { g_main_context_pop_thread_default(context); }
};

// A weak reference tagged with the owner generation it was made for.
struct OwnerCall {
    // Weak, so that a call waiting for its answer does not keep the state alive.
    Weak state;
    std::uint64_t generation;
};

void onSleepSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                   gpointer data) {
    auto state = lock(data);
    // The type is checked before unpacking, because g_variant_get requires the value to match its
    // format string.
    if (!state || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean start = FALSE;
    g_variant_get(parameters, "(b)", &start);
    state->dispatch(start ? WorkspaceEvents::Notification::willSleep : WorkspaceEvents::Notification::didWake);
}

void onActiveRead(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes ownership at once, so the call data is freed on every path, including the early return
    // for a failed or cancelled call.
    std::unique_ptr<OwnerCall> call(static_cast<OwnerCall*>(data));
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    if (!reply) return;
    auto state = call->state.lock();
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // Example: a call made at generation 1 is answered after logind restarted. Vanishing raised
    // the count to 2 and reappearing to 3, so the old answer is dropped.
    if (state && state->ownerGeneration == call->generation && value &&
        g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
        state->activeChanged(g_variant_get_boolean(value));
    }
    if (value) g_variant_unref(value);
    g_variant_unref(reply);
}

void onSessionProperties(GDBusConnection* connection, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant* parameters, gpointer data) {
    auto state = lock(data);
    if (!state || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
    const gchar* interface = nullptr;
    GVariant* changed = nullptr;
    const gchar** invalidated = nullptr;
    // The format decides ownership: "&s" borrows the name, "@a{sv}" returns a new reference, and
    // "^a&s" allocates an array of borrowed strings. Hence the array alone is freed below, changed
    // is unreferenced, and interface is left alone.
    g_variant_get(parameters, "(&s@a{sv}^a&s)", &interface, &changed, &invalidated);
    if (g_strcmp0(interface, sessionInterface) == 0) {
        gboolean value = FALSE;
        if (g_variant_lookup(changed, "Active", "b", &value)) {
            state->activeChanged(value);
        } else if (invalidated && g_strv_contains(invalidated, "Active")) {
            // The service may announce a property as invalidated without sending its value, so the
            // value is asked for. The answer arrives later in onActiveRead, which handles it like
            // a value carried by the signal.
            ContextScope scope(state->context);
            g_dbus_connection_call(connection, state->owner.c_str(), state->sessionPath.c_str(), propertiesInterface,
                                   "Get", g_variant_new("(ss)", sessionInterface, "Active"), G_VARIANT_TYPE("(v)"),
                                   G_DBUS_CALL_FLAGS_NONE, callTimeoutMs, state->cancellable, onActiveRead,
                                   new OwnerCall{state, state->ownerGeneration});
        }
    }
    g_free(invalidated);
    g_variant_unref(changed);
}

void onSessionFound(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<OwnerCall> call(static_cast<OwnerCall*>(data));
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    if (!reply) return;
    auto state = call->state.lock();
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    // The generation test drops an answer about a previous owner. The zero test prevents a second
    // subscription, whose id would overwrite the first and leave that one impossible to cancel.
    if (state && state->ownerGeneration == call->generation && state->sessionSubscription == 0) {
        // path points into reply, so it is copied before reply is released; onSessionProperties
        // needs it later for its own call.
        state->sessionPath = path;
        ContextScope scope(state->context);
        state->sessionSubscription = g_dbus_connection_signal_subscribe(
            state->connection, state->owner.c_str(), propertiesInterface, "PropertiesChanged", path, sessionInterface,
            G_DBUS_SIGNAL_FLAGS_NONE, onSessionProperties, hold(state), release);
    }
    g_variant_unref(reply);
}

void onLogindAppeared(GDBusConnection* connection, const gchar*, const gchar* owner, gpointer data) {
    auto state = lock(data);
    if (!state) return;
    // Subscriptions name the old owner's unique name and would stay silent for the new one, so
    // they are dropped before being made again.
    state->unsubscribe();
    state->owner = owner;
    // Forgotten with the old owner, so the new owner's first report notifies even if it matches
    // the last known value.
    state->active.reset();
    // Raised before GetSession is sent, so that the call below carries the new generation.
    ++state->ownerGeneration;
    ContextScope scope(state->context);
    state->sleepSubscription =
        g_dbus_connection_signal_subscribe(connection, owner, managerInterface, "PrepareForSleep", managerPath, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, onSleepSignal, hold(state), release);
    // Sent after the sleep subscription and independent of it: if no session is found, sleep and
    // wake still arrive.
    g_dbus_connection_call(connection, owner, managerPath, managerInterface, "GetSession", g_variant_new("(s)", "auto"),
                           G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, callTimeoutMs, state->cancellable,
                           onSessionFound, new OwnerCall{state, state->ownerGeneration});
}

// GLib also calls this when the name has no owner at the time the watch starts, so it must work
// with nothing subscribed.
void onLogindVanished(GDBusConnection*, const gchar*, gpointer data) {
    auto state = lock(data);
    if (!state) return;
    state->unsubscribe();
    state->owner.clear();
    state->sessionPath.clear();
    // Raised here as well, so answers still under way are dropped even before a new owner appears.
    ++state->ownerGeneration;
}

// Common end of both ways to connect. It takes over all three arguments: the weak reference and
// the error are freed here, and the bus reference passes to the state, whose destructor releases
// it.
void adopt(gpointer data, GDBusConnection* bus, GError* error) {
    std::unique_ptr<Weak> weak(static_cast<Weak*>(data));
    if (error) g_error_free(error);
    if (!bus) return;
    auto state = weak->lock();
    // The object was destroyed while connecting, so nobody else will release the connection.
    if (!state) {
        g_object_unref(bus);
        return;
    }
    state->connection = bus;
    ContextScope scope(state->context);
    // Starts the rest of the chain: onLogindAppeared runs if the name already has an owner, and
    // again after each restart of logind.
    state->nameWatch = g_bus_watch_name_on_connection(bus, logindName, G_BUS_NAME_WATCHER_FLAGS_NONE, onLogindAppeared,
                                                      onLogindVanished, hold(state), release);
}

void onSystemBus(GObject*, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    adopt(data, bus, error);
}

void onAddressBus(GObject*, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_finish(result, &error);
    adopt(data, bus, error);
}

}  // namespace

WorkspaceEvents::WorkspaceEvents(Settings settings) : state_(std::make_shared<State>()) {
    state_->context = g_main_context_ref(settings.context ? settings.context : g_main_context_default());
    // The asynchronous connect reports to the context that is the thread's default when it starts,
    // so the push must come before either call below.
    ContextScope scope(state_->context);
    if (settings.busAddress.empty()) {
        g_bus_get(G_BUS_TYPE_SYSTEM, state_->cancellable, onSystemBus, hold(state_));
    } else {
        // The message bus flag makes GLib register with the bus on connecting; without it the
        // connection would be treated as a plain peer, with no unique name or name watching.
        g_dbus_connection_new_for_address(
            settings.busAddress.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, state_->cancellable, onAddressBus, hold(state_));
    }
}

WorkspaceEvents::WorkspaceEvents() : WorkspaceEvents(Settings{}) {}

// Releases the state. If a handler causes this, the callback that is running still holds a
// reference, so the state lasts until that callback returns.
WorkspaceEvents::~WorkspaceEvents() = default;

std::shared_ptr<WorkspaceEvents> WorkspaceEvents::shared() {
    // Never destroyed: its subscriptions may not be torn down while the
    // process's main loop ends.
    static auto* instance = new std::shared_ptr<WorkspaceEvents>(std::make_shared<WorkspaceEvents>());
    return *instance;
}

std::shared_ptr<void> WorkspaceEvents::observe(Notification notification, std::function<void()> handler) {
    struct Token {
        Weak state;
        std::uint64_t id;
        // The token holds the state weakly, so it may outlive the WorkspaceEvents object; its
        // destructor then has nothing to remove.
        ~Token() {
            auto held = state.lock();
            if (!held) return;
            std::erase_if(held->observers, [this](const State::Observer& observer) { return observer.id == id; });
        }
    };
    // No bus is needed to register: observers added before the connection is ready are in place
    // when the first signal arrives.
    const auto id = state_->nextObserver++;
    state_->observers.push_back(State::Observer{id, notification, std::move(handler)});
    auto token = std::make_shared<Token>();
    token->state = state_;
    token->id = id;
    return token;
}

// False until the bus is connected and logind has an owner, and false again once that owner
// vanishes.
bool WorkspaceEvents::watchingSleep() const { return state_->sleepSubscription != 0; }

// Turns true later than watchingSleep, as it waits for the GetSession answer, and stays false if
// that call fails.
bool WorkspaceEvents::watchingSession() const { return state_->sessionSubscription != 0; }

}  // namespace platform
