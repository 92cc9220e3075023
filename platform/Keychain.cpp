/*
 * Reads, stores and deletes secrets in one libsecret collection. Each operation takes the same
 * path: `open` reaches the service, resolves the collection and unlocks it, `search` finds items
 * by their attributes, and the operation then acts on the list. Both helpers return an empty
 * optional on an error and leave the reason in the caller's Result, which is passed on unchanged.
 * A Keychain itself holds just the collection's name and the label for new items, so each call
 * resolves and searches again.
 */
#include "platform/Keychain.h"

// The object-path constructors sit in libsecret's "paths" API, which it still
// marks unstable although it has not changed since it appeared.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <memory>

namespace platform {
namespace {

// The schema's name is stored with each item and takes part in the search, so renaming it or an
// attribute would leave items already stored unfound. The entry with a null name ends the
// attribute list.
const SecretSchema* schema() {
    static const SecretSchema value = {
        "com.velkovpn.desktop.Credentials",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
    };
    return &value;
}

template <typename T>
struct GObjectDeleter {
    void operator()(T* object) const {
        if (object) g_object_unref(object);
    }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

// Needs no null check, because unique_ptr does not call its deleter for a null pointer.
struct HashTableDeleter {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableDeleter>;

// Frees the nodes and drops the reference each one holds on its item. GLib's empty list is a null
// pointer, so a null ItemList means no match, not an error.
struct ListDeleter {
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ListDeleter>;

// Takes ownership of `error` and frees it, so the caller must not use it afterwards. With a null
// `error` the detail is `what` alone, otherwise `what`, a colon and the library's message.
Keychain::Result failed(GError* error, std::string_view what) {
    Keychain::Result result;
    result.status = Keychain::Status::failure;
    result.detail = std::string(what);
    if (error) {
        result.detail += ": ";
        result.detail += error->message;
        g_error_free(error);
    }
    return result;
}

Keychain::Result status(Keychain::Status value) {
    Keychain::Result result;
    result.status = value;
    return result;
}

// Builds the attributes for both searching and creating. The table owns copies of its keys and
// values; the values are copied by length because a string_view need not end in a null. Leaving
// out `account` makes a query that matches every account of the service.
Attributes attributes(std::string_view service, std::optional<std::string_view> account) {
    Attributes table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(table.get(), g_strdup("service"), g_strndup(service.data(), service.size()));
    if (account) g_hash_table_insert(table.get(), g_strdup("account"), g_strndup(account->data(), account->size()));
    return table;
}

// The Secret Service and the collection, or a failure.
struct Connection {
    GObjectPtr<SecretService> service;
    GObjectPtr<SecretCollection> collection;
};

std::optional<Connection> open(const std::optional<std::string>& name, Keychain::Result& failure) {
    GError* error = nullptr;
    // Collections are not loaded with the service: loading one loads every
    // item in it, which costs a round trip per item and fails outright when
    // another client deletes one of them at the same moment.
    GObjectPtr<SecretService> service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
    if (!service) {
        failure = failed(error, "no Secret Service");
        return std::nullopt;
    }
    GObjectPtr<SecretCollection> collection;
    // Without a name the default alias is used. A leading slash marks an object path; anything
    // else, such as "login", is looked up as an alias.
    const std::string wanted = name.value_or(SECRET_COLLECTION_DEFAULT);
    if (!wanted.empty() && wanted.front() == '/') {
        // An object path must name a collection the service has: the proxy
        // fails to initialise for any other object.
        collection.reset(secret_collection_new_for_dbus_path_sync(service.get(), wanted.c_str(), SECRET_COLLECTION_NONE,
                                                                  nullptr, &error));
    } else {
        collection.reset(
            secret_collection_for_alias_sync(service.get(), wanted.c_str(), SECRET_COLLECTION_NONE, nullptr, &error));
    }
    // An alias that points to no collection gives null without setting `error`, so the pointer is
    // tested, and the detail may then be the fixed text alone.
    if (!collection) {
        failure = failed(error, "no such keyring collection");
        return std::nullopt;
    }
    if (secret_collection_get_locked(collection.get())) {
        // The list only borrows the collection, so its node alone is freed below. The `unlocked`
        // list holds references of its own, which are dropped with it.
        GList* objects = g_list_append(nullptr, collection.get());
        GList* unlocked = nullptr;
        int count = secret_service_unlock_sync(service.get(), objects, nullptr, &unlocked, &error);
        g_list_free(objects);
        g_list_free_full(unlocked, g_object_unref);
        // One object was passed in, so a count below 1 means it is still locked, whether or not
        // `error` was set.
        if (count < 1) {
            failure = failed(error, "the keyring collection is locked");
            return std::nullopt;
        }
    }
    return Connection{std::move(service), std::move(collection)};
}

std::optional<ItemList> search(const Connection& connection, std::string_view service,
                               std::optional<std::string_view> account, bool loadSecrets, Keychain::Result& failure) {
    auto query = attributes(service, account);
    GError* error = nullptr;
    // Without the ALL flag at most one match would come back, and removeAll would leave items
    // behind. Secrets are loaded just for read(), the one caller that looks at them.
    auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                (loadSecrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
    GList* found =
        secret_collection_search_sync(connection.collection.get(), schema(), query.get(), flags, nullptr, &error);
    // `error` decides, not the list, since a null list is also the normal result when nothing
    // matches.
    if (error) {
        g_list_free_full(found, g_object_unref);
        failure = failed(error, "keyring search failed");
        return std::nullopt;
    }
    return ItemList(found);
}

Keychain::Result removeMatching(const std::optional<std::string>& collection, std::string_view service,
                                std::optional<std::string_view> account) {
    Keychain::Result failure;
    auto connection = open(collection, failure);
    if (!connection) return failure;
    auto items = search(*connection, service, account, false, failure);
    if (!items) return failure;
    // The optional tested above tells whether the search worked; the pointer inside it tells
    // whether anything matched.
    if (!*items) return status(Keychain::Status::notFound);
    for (GList* at = items->get(); at; at = at->next) {
        GError* error = nullptr;
        // Stops at the first item that cannot be deleted. If the second of three fails, the first
        // is gone and the other two remain, and a later call finds just those.
        if (!secret_item_delete_sync(SECRET_ITEM(at->data), nullptr, &error)) {
            return failed(error, "cannot delete a keyring item");
        }
    }
    return status(Keychain::Status::found);
}

}  // namespace

Keychain::Keychain(std::optional<std::string> collection, std::string label)
    : collection_(std::move(collection)), label_(std::move(label)) {}

Keychain::Result Keychain::read(std::string_view service, std::string_view account) const {
    Result failure;
    auto connection = open(collection_, failure);
    if (!connection) return failure;
    auto items = search(*connection, service, account, true, failure);
    if (!items) return failure;
    if (!*items) return status(Status::notFound);
    // Makes no bus call: it returns the secret that the search loaded, or null if none was loaded.
    // With several matches, the first is used.
    SecretValue* value = secret_item_get_secret(SECRET_ITEM(items->get()->data));
    if (!value) return failed(nullptr, "the keyring item has no secret");
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    Result result = status(Status::found);
    // Copies by length, so zero bytes within the secret survive, and does so before the value that
    // owns the bytes is released.
    result.secret.assign(reinterpret_cast<const std::uint8_t*>(bytes),
                         reinterpret_cast<const std::uint8_t*>(bytes) + length);
    secret_value_unref(value);
    return result;
}

Keychain::Result Keychain::write(std::string_view service, std::string_view account,
                                 const std::vector<std::uint8_t>& secret) const {
    Result failure;
    auto connection = open(collection_, failure);
    if (!connection) return failure;
    auto items = search(*connection, service, account, false, failure);
    if (!items) return failure;
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                          static_cast<gssize>(secret.size()), "application/octet-stream");
    GError* error = nullptr;
    bool ok = false;
    // An existing item is changed in place and keeps its label. Creation is asked not to replace
    // anything, so this lookup is what keeps a second write from adding a duplicate.
    if (*items) {
        ok = secret_item_set_secret_sync(SECRET_ITEM(items->get()->data), value, nullptr, &error);
    } else {
        auto fields = attributes(service, account);
        GObjectPtr<SecretItem> item(secret_item_create_sync(connection->collection.get(), schema(), fields.get(),
                                                            label_.c_str(), value, SECRET_ITEM_CREATE_NONE, nullptr,
                                                            &error));
        ok = item != nullptr;
    }
    // Released before the result is checked, so success and failure both free it.
    secret_value_unref(value);
    if (!ok) return failed(error, "cannot store the keyring item");
    return status(Status::found);
}

Keychain::Result Keychain::remove(std::string_view service, std::string_view account) const {
    return removeMatching(collection_, service, account);
}

// Searches by service alone, as no account goes into the query.
Keychain::Result Keychain::removeAll(std::string_view service) const {
    return removeMatching(collection_, service, std::nullopt);
}

}  // namespace platform
