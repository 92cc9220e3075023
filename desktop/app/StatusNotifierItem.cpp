/*
 * Builds the D-Bus replies and signals behind the tray icon and its menu, and turns the host's
 * calls into handler calls. Setters store a value under lock_ and then emit a signal; the host
 * answers most signals by reading the value back, which arrives through the two GDBus callbacks
 * and lands in property() or call(). One fixed table of menu slots ties together the numeric ids
 * on the wire, the names the app uses and the keys of texts_. export_on() has to run before a
 * signal can go out, but values set earlier are kept and served once the objects are exported.
 */
#include "desktop/app/StatusNotifierItem.h"

#include <array>

#include "desktop/app/TrayIcons.h"

namespace wrenfield::tray {
namespace {

// Both objects share one vtable, so call() and property() compare the incoming interface name with
// these two strings to tell item from menu. They must stay equal to the names in the XML below.
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* menu_interface = "com.canonical.dbusmenu";

// GDBus checks incoming calls and property reads against this description before the callbacks
// run, so a new property or method needs an entry here as well as a branch in property() or
// call(). The types must match the variants built there, for example "(sa(iiay)ss)" for ToolTip.
constexpr const char* item_xml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="XAyatanaLabel" type="s" access="read"/>
    <property name="XAyatanaLabelGuide" type="s" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
    <signal name="XAyatanaNewLabel"><arg name="label" type="s"/><arg name="guide" type="s"/></signal>
  </interface>
</node>)xml";

// The out arguments fix the shape of each reply: GetLayout's "u" and "(ia{sv}av)" are what call()
// packs as the revision and the result of layout(). Changing a signature here means changing the
// matching format string there.
constexpr const char* menu_xml = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)xml";

// The menu's layout: dbusmenu ids 1 to 8 under the root 0.
struct Slot {
    // The id the host sends back in events; 0 is the root and has no slot.
    int id;
    const char* name;  // empty for a separator
};
// Array order is the order on screen, since layout() and entries() walk it from the front. Every
// non-empty name also needs a starting text in the constructor, or its label would be empty until
// set_menu_text() is called.
constexpr std::array<Slot, 8> slots = {
    {{1, "status"}, {2, "toggle"}, {3, "update"}, {4, ""}, {5, "open"}, {6, "settings"}, {7, ""}, {8, "quit"}}};

// Gives null for the root as well as for unknown ids, so callers that accept 0 test for it
// separately. Id 4 finds a separator slot, id 9 finds nothing.
const Slot* slot_by_id(int id) {
    for (const auto& slot : slots) {
        if (slot.id == id) return &slot;
    }
    return nullptr;
}

// The reverse lookup, for names coming from the app. Separators are skipped by their empty name,
// so asking for "" yields -1 and not 4, and set_menu_text() can't put a label on a separator.
int id_of(std::string_view name) {
    for (const auto& slot : slots) {
        if (*slot.name != '\0' && name == slot.name) return slot.id;
    }
    return -1;
}

// Wraps one drawing as a list of a single (width, height, bytes) entry. The fixed array copies the
// pixel bytes, so the variant doesn't depend on the source buffer afterwards. The result is
// floating and is taken over by whoever packs or returns it.
GVariant* pixmaps(std::string_view icon) {
    const IconPixels& pixels = tray_pixels(icon);
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixels.argb.data(), pixels.argb.size(), 1);
    g_variant_builder_add(&builder, "(ii@ay)", pixels.width, pixels.height, bytes);
    return g_variant_builder_end(&builder);
}

// The element type is passed explicitly because an empty array has no child from which GLib could
// derive it.
GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// Null on failure; the error text is dropped, and export_on() reports the failure in its own
// words.
GDBusNodeInfo* parse(const char* xml) {
    GError* error = nullptr;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, &error);
    g_clear_error(&error);
    return info;
}

// Parsed on first use and kept for the life of the process, so all items share one description. A
// failed parse is remembered too: later calls return the same null.
GDBusNodeInfo* item_info() {
    static GDBusNodeInfo* info = parse(item_xml);
    return info;
}

GDBusNodeInfo* menu_info() {
    static GDBusNodeInfo* info = parse(menu_xml);
    return info;
}

// The user data is the item passed at registration, which is why the destructor unregisters both
// objects before the item goes away.
void on_call(GDBusConnection*, const char* sender, const char*, const char* interface, const char* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    static_cast<StatusNotifierItem*>(data)->call(sender, interface, method, parameters, invocation);
}

// GDBus requires an error to be set whenever a getter returns null, so the null from property() is
// turned into one here.
GVariant* on_get(GDBusConnection*, const char*, const char*, const char* interface, const char* name, GError** error,
                 gpointer data) {
    GVariant* value = static_cast<StatusNotifierItem*>(data)->property(interface, name);
    if (value == nullptr) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return value;
}

// No set handler: every property is read-only.
const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};

// Serves the interface of `info` at `path` for `item`: its registration, or 0
// with `message` saying why the tray's `part` could not be exported.
guint export_part(GDBusConnection* connection, const char* path, GDBusNodeInfo* info, gpointer item, const char* part,
                  std::string& message) {
    // Only the first interface of the description is registered, so each XML text has to hold its
    // interface as the first one. GLib never hands out 0 as a registration id, which lets 0 stand
    // for failure here and for "not registered" in the members.
    GError* error = nullptr;
    const guint registration =
        g_dbus_connection_register_object(connection, path, info->interfaces[0], &vtable, item, nullptr, &error);
    if (registration == 0)
        message = std::string("the tray ") + part + " could not be exported: " + (error ? error->message : "");
    g_clear_error(&error);
    return registration;
}

}  // namespace

StatusNotifierItem::StatusNotifierItem(Handlers handlers, std::string icon_theme_path)
    : handlers_(std::move(handlers)), icon_theme_path_(std::move(icon_theme_path)) {
    // The keys are the slot names. These labels are shown until set_menu_text() replaces them.
    texts_ = {{"status", "Велко VPN"},    {"toggle", "Connect"},     {"update", "Check for updates"},
              {"open", "Open Велко VPN"}, {"settings", "Settings…"}, {"quit", "Quit Велко VPN"}};
}

StatusNotifierItem::~StatusNotifierItem() {
    // The watches go first, so that no new appearance or disappearance is reported to an item
    // being torn down. Each id is tested against 0 because export_on() can stop partway, for
    // instance with the item registered and the menu not.
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    for (auto& [name, id] : peer_watches_) g_bus_unwatch_name(id);
    if (connection_ != nullptr) {
        if (item_registration_ != 0) g_dbus_connection_unregister_object(connection_, item_registration_);
        if (menu_registration_ != 0) g_dbus_connection_unregister_object(connection_, menu_registration_);
        g_object_unref(connection_);
    }
}

// Meant to be called once per item: the connection reference and the registration ids are
// overwritten, not released, by a further call. After a failure the parts already exported stay
// until the destructor removes them.
std::optional<std::string> StatusNotifierItem::export_on(GDBusConnection* connection) {
    if (connection == nullptr) return "no session bus";
    if (item_info() == nullptr || menu_info() == nullptr) return "the item's interfaces do not parse";
    connection_ = G_DBUS_CONNECTION(g_object_ref(connection));
    std::string message;
    item_registration_ = export_part(connection_, item_path, item_info(), this, "item", message);
    if (item_registration_ == 0) return message;
    menu_registration_ = export_part(connection_, menu_path, menu_info(), this, "menu", message);
    if (menu_registration_ == 0) return message;
    // Comes last, after both objects are served, because a host may read the properties and the
    // menu as soon as the watcher announces the item. The callback also runs when the watcher
    // already owns its name at this point, so the first registration needs no separate path.
    watch_ = g_bus_watch_name_on_connection(
        connection_, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, gpointer data) {
            static_cast<StatusNotifierItem*>(data)->watcher_appeared();
        },
        nullptr, this, nullptr);
    return std::nullopt;
}

void StatusNotifierItem::watcher_appeared() {
    // The unique name, not a well-known one: no other client can own it.
    const char* unique = g_dbus_connection_get_unique_name(connection_);
    // A connection has no unique name when it isn't a client of a message bus; there is then
    // nothing to register under.
    if (unique == nullptr) return;
    g_dbus_connection_call(
        connection_, watcher_name, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
        "RegisterStatusNotifierItem", g_variant_new("(s)", unique), nullptr, G_DBUS_CALL_FLAGS_NONE, 25000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Runs when the reply arrives or the call fails, the 25000 ms timeout included. The
            // reply's content isn't used: its presence alone means success, and after the unref
            // the pointer is only compared with null.
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (reply != nullptr) g_variant_unref(reply);
            g_clear_error(&error);
            auto* item = static_cast<StatusNotifierItem*>(data);
            if (item->handlers_.registration) item->handlers_.registration(reply != nullptr);
        },
        this);
}

// Keeps one watch per peer, so a host that opens the menu ten times is watched once. This lets the
// app learn through peer_gone that a host vanished while its menu was open and will never send
// "closed".
void StatusNotifierItem::track(const std::string& sender) {
    if (sender.empty() || peer_watches_.contains(sender)) return;
    peer_watches_[sender] = g_bus_watch_name_on_connection(
        connection_, sender.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
        [](GDBusConnection*, const char* name, gpointer data) { static_cast<StatusNotifierItem*>(data)->forget(name); },
        this, nullptr);
}

void StatusNotifierItem::forget(const std::string& name) {
    auto it = peer_watches_.find(name);
    if (it != peer_watches_.end()) {
        // The id is taken out of the map before the unwatch is scheduled, so the destructor can't
        // release the same watch twice and a later track() of that name starts a new one. The idle
        // callback carries only the number, packed into the pointer, and so doesn't need the item
        // to exist when it runs.
        const guint id = it->second;
        peer_watches_.erase(it);
        // Not from inside the watcher's own callback.
        g_idle_add(
            [](gpointer data) -> gboolean {
                g_bus_unwatch_name(GPOINTER_TO_UINT(data));
                return G_SOURCE_REMOVE;
            },
            GUINT_TO_POINTER(id));
    }
    if (handlers_.peer_gone) handlers_.peer_gone(name);
}

// Takes over floating parameters on both paths: GDBus consumes them when sending, and without a
// connection they are sunk and released here, so callers never free them. The null destination
// makes the signal a broadcast.
bool StatusNotifierItem::emit(const char* path, const char* interface, const char* signal, GVariant* parameters) {
    if (connection_ == nullptr) {
        if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
        return false;
    }
    GError* error = nullptr;
    const bool sent =
        g_dbus_connection_emit_signal(connection_, nullptr, path, interface, signal, parameters, &error) != FALSE;
    g_clear_error(&error);
    return sent;
}

bool StatusNotifierItem::set_menu_text(std::string_view id, const std::string& text) {
    // Unknown names and separators are turned away before anything is stored, so texts_ only ever
    // holds keys from the slot table.
    const int number = id_of(id);
    if (number < 0) return false;
    {
        // Text and revision change under the same lock, so GetLayout can't pair a new label with
        // an old number. Starting from 1, two changes make the next GetLayout answer revision 3.
        // The lock ends with the block, before the signal is sent.
        std::lock_guard guard(lock_);
        texts_[std::string(id)] = text;
        ++revision_;
    }
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(text.c_str()));
    GVariantBuilder updated;
    g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
    // Passing the inner builder by address closes it and moves its content into the entry, so it
    // isn't ended or reused here. Setting "quit" produces one entry with id 8 and a single "label"
    // property; the list of removed properties stays empty.
    g_variant_builder_add(&updated, "(ia{sv})", number, &props);
    GVariantBuilder removed;
    g_variant_builder_init(&removed, G_VARIANT_TYPE("a(ias)"));
    return emit(menu_path, menu_interface, "ItemsPropertiesUpdated",
                g_variant_new("(a(ia{sv})a(ias))", &updated, &removed));
}

bool StatusNotifierItem::set_icon(std::string_view name) {
    {
        std::lock_guard guard(lock_);
        icon_ = std::string(name);
    }
    // The signal carries no data; the host comes back for IconName and IconPixmap, which are built
    // from the stored name at that time.
    return emit(item_path, item_interface, "NewIcon", nullptr);
}

bool StatusNotifierItem::set_title(const std::optional<std::string>& title) {
    // No title and an empty title are the same to the host. Unlike the icon and the tooltip, the
    // label travels inside the signal as well as being stored for later reads.
    const std::string label = title.value_or("");
    {
        std::lock_guard guard(lock_);
        label_ = label;
    }
    return emit(item_path, item_interface, "XAyatanaNewLabel", g_variant_new("(ss)", label.c_str(), ""));
}

bool StatusNotifierItem::set_tooltip(const std::string& text) {
    {
        std::lock_guard guard(lock_);
        tooltip_ = text;
    }
    return emit(item_path, item_interface, "NewToolTip", nullptr);
}

// Takes a snapshot in table order. Separators are default entries, so their enabled flag reads
// true; "status" is the one entry reported as disabled, matching item_properties().
std::vector<StatusNotifierItem::Entry> StatusNotifierItem::entries() {
    std::lock_guard guard(lock_);
    std::vector<Entry> all;
    for (const auto& slot : slots) {
        if (*slot.name == '\0') {
            all.push_back({});
        } else {
            all.push_back({slot.name, texts_[slot.name], std::string_view(slot.name) != "status"});
        }
    }
    return all;
}

GVariant* StatusNotifierItem::property(const char* interface, const char* name) {
    const std::string_view n = name;
    // The menu's own properties are answered without the lock: they are constants, or the theme
    // path, which is set only in the constructor.
    if (std::string_view(interface) == menu_interface) {
        if (n == "Version") return g_variant_new_uint32(3);
        if (n == "TextDirection") return g_variant_new_string("ltr");
        if (n == "Status") return g_variant_new_string("normal");
        if (n == "IconThemePath") {
            const char* paths[] = {icon_theme_path_.c_str(), nullptr};
            return g_variant_new_strv(paths, -1);
        }
        return nullptr;
    }
    std::lock_guard guard(lock_);
    if (n == "Category") return g_variant_new_string("ApplicationStatus");
    if (n == "Id") return g_variant_new_string("com.velkovpn.desktop");
    if (n == "Title") return g_variant_new_string("Велко VPN");
    if (n == "Status") return g_variant_new_string("Active");
    if (n == "WindowId") return g_variant_new_int32(0);
    if (n == "IconName") return g_variant_new_string(theme_icon_name(icon_).c_str());
    if (n == "IconThemePath") return g_variant_new_string(icon_theme_path_.c_str());
    if (n == "IconPixmap") return pixmaps(icon_);
    if (n == "OverlayIconName" || n == "AttentionIconName" || n == "AttentionMovieName")
        return g_variant_new_string("");
    if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return no_pixmaps();
    // The fields are icon name, icon pixels, title and body. The stored text goes into the title,
    // the rest is left empty.
    if (n == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), tooltip_.c_str(), "");
    if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (n == "Menu") return g_variant_new_object_path(menu_path);
    if (n == "XAyatanaLabel") return g_variant_new_string(label_.c_str());
    if (n == "XAyatanaLabelGuide") return g_variant_new_string("");
    return nullptr;
}

// The caller holds lock_, because texts_ is read here; lock_ isn't recursive, so locking again
// would deadlock. The root gets only the mark that it has children, a separator gets its type and
// visibility, and an unknown id gives an empty dictionary.
GVariant* StatusNotifierItem::item_properties(int id) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    if (id == 0) {
        g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    } else if (const Slot* slot = slot_by_id(id)) {
        if (*slot->name == '\0') {
            g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("separator"));
        } else {
            g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(texts_[slot->name].c_str()));
            g_variant_builder_add(&props, "{sv}", "enabled",
                                  g_variant_new_boolean(std::string_view(slot->name) != "status"));
        }
        g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
    }
    return g_variant_builder_end(&props);
}

// Under lock_.
GVariant* StatusNotifierItem::layout(int parent) {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    // The menu is one level deep: only the root has children, and each child carries an empty list
    // of its own. layout(0) gives eight children in table order, layout(5) the "open" entry alone.
    if (parent == 0) {
        for (const auto& slot : slots) {
            GVariantBuilder none;
            g_variant_builder_init(&none, G_VARIANT_TYPE("av"));
            g_variant_builder_add(&children, "v",
                                  g_variant_new("(i@a{sv}av)", slot.id, item_properties(slot.id), &none));
        }
    }
    return g_variant_new("(i@a{sv}av)", parent, item_properties(parent), &children);
}

void StatusNotifierItem::call(const char* sender, const char* interface, const char* method, GVariant* parameters,
                              GDBusMethodInvocation* invocation) {
    const std::string_view m = method;
    // Copied up front because the sender string belongs to the invocation, which is given up when
    // the reply is returned, while the menu handlers use the name after that.
    const std::string caller = sender != nullptr ? sender : "";
    if (std::string_view(interface) == item_interface) {
        gint32 x = 0;
        gint32 y = 0;
        // Scroll is answered first because its arguments are an integer and a string; reading them
        // with the "(ii)" below would be a type mismatch.
        if (m == "Scroll") {
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
        }
        g_variant_get(parameters, "(ii)", &x, &y);
        // The reply goes out before the handler runs, so the host isn't kept waiting while a
        // window opens.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        if (m == "Activate" && handlers_.activate) handlers_.activate(x, y);
        if (m == "ContextMenu" && handlers_.context_menu) handlers_.context_menu(x, y);
        if (m == "SecondaryActivate" && handlers_.secondary_activate) handlers_.secondary_activate();
        return;
    }

    // Handles one menu event after its call has been answered. Opening and closing count only on
    // the root; a click counts only on a named slot, so clicking id 8 reports "quit" and clicking
    // separator 7 does nothing.
    auto event = [&](gint32 id, const char* name) -> bool {
        const std::string_view e = name;
        if (id == 0 && (e == "opened" || e == "closed")) {
            if (e == "opened") {
                track(caller);
                if (handlers_.menu_opened) handlers_.menu_opened(caller);
            } else if (handlers_.menu_closed) {
                handlers_.menu_closed(caller);
            }
            return true;
        }
        const Slot* slot = slot_by_id(id);
        if (id == 0 || slot == nullptr) return false;
        // Only a click chooses an entry; "hovered" and the rest change nothing.
        if (e == "clicked" && *slot->name != '\0' && handlers_.menu_chosen) handlers_.menu_chosen(slot->name);
        return true;
    };

    if (m == "GetLayout") {
        gint32 parent = 0;
        gint32 depth = 0;
        g_variant_get(parameters, "(ii^a&s)", &parent, &depth, nullptr);
        if (parent != 0 && slot_by_id(parent) == nullptr) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no item %d",
                                                  parent);
            return;
        }
        // Held while both revision_ and the layout are read, so the number always describes the
        // labels sent with it.
        std::lock_guard guard(lock_);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", revision_, layout(parent)));
    } else if (m == "GetGroupProperties") {
        GVariantIter* ids = nullptr;
        g_variant_get(parameters, "(ai^a&s)", &ids, nullptr);
        GVariantBuilder result;
        g_variant_builder_init(&result, G_VARIANT_TYPE("a(ia{sv})"));
        gint32 id = 0;
        {
            std::lock_guard guard(lock_);
            while (g_variant_iter_loop(ids, "i", &id)) {
                // Unknown ids are left out of the answer without an error: asking for 2 and 42
                // returns the properties of 2 only.
                if (id == 0 || slot_by_id(id) != nullptr)
                    g_variant_builder_add(&result, "(i@a{sv})", id, item_properties(id));
            }
        }
        g_variant_iter_free(ids);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &result));
    } else if (m == "GetProperty") {
        gint32 id = 0;
        const char* name = nullptr;
        g_variant_get(parameters, "(i&s)", &id, &name);
        GVariant* value = nullptr;
        if (id == 0 || slot_by_id(id) != nullptr) {
            std::lock_guard guard(lock_);
            // Sinking the floating dictionary gives this code a reference to release after the
            // lookup. The value found has its own reference, so it outlives the dictionary and is
            // released after the reply has been packed.
            GVariant* props = g_variant_ref_sink(item_properties(id));
            value = g_variant_lookup_value(props, name, nullptr);
            g_variant_unref(props);
        }
        if (value == nullptr) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no property");
            return;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
        g_variant_unref(value);
    } else if (m == "Event") {
        gint32 id = 0;
        const char* name = nullptr;
        g_variant_get(parameters, "(i&svu)", &id, &name, nullptr, nullptr);
        // The name points into the parameters, which are released with the invocation when the
        // reply is returned, so it is copied first.
        const std::string event_name = name;
        g_dbus_method_invocation_return_value(invocation, nullptr);
        event(id, event_name.c_str());
    } else if (m == "EventGroup") {
        GVariantIter* events = nullptr;
        g_variant_get(parameters, "(a(isvu))", &events);
        std::vector<std::pair<gint32, std::string>> all;
        gint32 id = 0;
        const char* name = nullptr;
        GVariant* data = nullptr;
        guint32 timestamp = 0;
        // Unlike g_variant_iter_loop, this call frees nothing between rounds, so the data variant
        // is released by hand. The names are borrowed and get copied into the list.
        while (g_variant_iter_next(events, "(i&svu)", &id, &name, &data, &timestamp)) {
            all.emplace_back(id, name);
            g_variant_unref(data);
        }
        g_variant_iter_free(events);
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        std::vector<std::pair<gint32, std::string>> known;
        // Splits the batch so the errors can be answered before any handler runs. With events for
        // 5, 42 and 0, the reply lists 42, and then 5 and 0 are handled in the order they came.
        for (const auto& [event_id, event_name] : all) {
            if (event_id != 0 && slot_by_id(event_id) == nullptr) {
                g_variant_builder_add(&errors, "i", event_id);
            } else {
                known.emplace_back(event_id, event_name);
            }
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
        for (const auto& [event_id, event_name] : known) event(event_id, event_name.c_str());
    } else if (m == "AboutToShow") {
        // No refresh is needed before showing, since label changes are signalled as they happen.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (m == "AboutToShowGroup") {
        GVariantBuilder updates;
        g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", &updates, &errors));
    } else {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                              method);
    }
}

}  // namespace wrenfield::tray
