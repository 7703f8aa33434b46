/*
 * Implements the keychain backend on libsecret's synchronous calls. Each public call takes the
 * mutex and first checks that the session bus can be reached. It then builds the item's attribute
 * table and looks up, stores or clears items; add and update look the item up before storing, to
 * tell a duplicate or a missing item apart. GLib errors become keychain statuses through
 * keychainStatusForError, which maps bus errors and service errors by separate tables.
 */
#include "Platform/LibsecretBackend.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <string>

namespace corvane::platform {
namespace {

// All three attributes are strings, and the nullptr entry ends the list. With SECRET_SCHEMA_NONE
// libsecret also matches the schema name, so only items stored under this schema are found.
const SecretSchema kSchema = {"com.pellmoorsoftware.corvane.GenericPassword",
                              SECRET_SCHEMA_NONE,
                              {
                                  {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"accessGroup", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                              },
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

struct HashTableDeleter {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableDeleter>;

// The table points into `query`, which must outlive it.
Attributes attributesOf(const SecretItemQuery& query) {
    // The table has no destroy functions, so it frees neither keys nor values. All three
    // attributes are always set, even when empty, so an empty accessGroup is matched as an empty
    // string.
    Attributes table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>("service"),
                        const_cast<char*>(query.service.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("account"),
                        const_cast<char*>(query.account.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("accessGroup"),
                        const_cast<char*>(query.accessGroup.c_str()));
    return table;
}

// Takes ownership of `error` and maps it to a keychain status.
std::int32_t statusFromError(GError* error, SecretServiceStage stage) {
    const std::int32_t status = keychainStatusForError(error->domain, error->code, stage);
    g_error_free(error);
    return status;
}

std::int32_t busStatus(GQuark domain, int code) {
    // A bus that is there but slow is a transient failure; anything else means this session has
    // no bus (none configured, its socket gone, nobody listening, no display to start one).
    if (domain == G_IO_ERROR && code == G_IO_ERROR_TIMED_OUT) {
        return SecStatus::notAvailable;
    }
    return SecStatus::missingEntitlement;
}

std::int32_t serviceStatus(GQuark domain, int code) {
    if (domain == SECRET_ERROR) {
        switch (code) {
            case SECRET_ERROR_IS_LOCKED:
                return SecStatus::interactionNotAllowed;
            case SECRET_ERROR_NO_SUCH_OBJECT:
                return SecStatus::itemNotFound;
            case SECRET_ERROR_ALREADY_EXISTS:
                return SecStatus::duplicateItem;
            default:
                return SecStatus::internalComponent;
        }
    }
    if (domain == G_DBUS_ERROR) {
        switch (code) {
            // Nobody owns the name and nothing can be started for it: no Secret Service here.
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
                return SecStatus::missingEntitlement;
            // A service that is slow, still starting, failed to start this time or went away.
            case G_DBUS_ERROR_TIMEOUT:
            case G_DBUS_ERROR_TIMED_OUT:
            case G_DBUS_ERROR_NO_REPLY:
            case G_DBUS_ERROR_DISCONNECTED:
            case G_DBUS_ERROR_LIMITS_EXCEEDED:
            case G_DBUS_ERROR_NO_MEMORY:
            case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
            case G_DBUS_ERROR_SPAWN_FORK_FAILED:
            case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
            case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
            case G_DBUS_ERROR_SPAWN_FAILED:
            case G_DBUS_ERROR_SPAWN_NO_MEMORY:
                return SecStatus::notAvailable;
            default:
                return SecStatus::internalComponent;
        }
    }
    // Plain I/O errors count as transient only for timeouts, closed or unconnected streams and a
    // busy resource: G_IO_ERROR_CLOSED gives notAvailable, while G_IO_ERROR_PERMISSION_DENIED
    // falls through to internalComponent.
    if (domain == G_IO_ERROR) {
        switch (code) {
            case G_IO_ERROR_TIMED_OUT:
            case G_IO_ERROR_CLOSED:
            case G_IO_ERROR_CONNECTION_CLOSED:  // the same code as G_IO_ERROR_BROKEN_PIPE
            case G_IO_ERROR_NOT_CONNECTED:
            case G_IO_ERROR_BUSY:
                return SecStatus::notAvailable;
            default:
                return SecStatus::internalComponent;
        }
    }
    // An error from any other domain becomes internalComponent.
    return SecStatus::internalComponent;
}

}  // namespace

std::int32_t keychainStatusForError(std::uint32_t domain, int code, SecretServiceStage stage) {
    // The stage picks the table. A G_IO_ERROR timeout gives notAvailable in both, but
    // G_IO_ERROR_CLOSED gives missingEntitlement while connecting to the bus and notAvailable
    // while talking to the service.
    return stage == SecretServiceStage::connectingToBus ? busStatus(domain, code)
                                                        : serviceStatus(domain, code);
}

std::optional<std::int32_t> LibsecretBackend::busFailureLocked() {
    GError* error = nullptr;
    // Asked on every call; the reference it returns is released on every path below.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (error != nullptr) {
        if (bus != nullptr) {
            g_object_unref(bus);
        }
        return statusFromError(error, SecretServiceStage::connectingToBus);
    }
    // A null connection without an error is also treated as no bus.
    if (bus == nullptr) {
        return SecStatus::missingEntitlement;
    }
    // The shared session connection ends the process when the bus goes away; a keychain call
    // must fail instead.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_object_unref(bus);
    return std::nullopt;
}

SecretLookup LibsecretBackend::lookupLocked(const SecretItemQuery& query) {
    const Attributes attributes = attributesOf(query);
    GError* error = nullptr;
    SecretValue* value =
        secret_password_lookupv_binary_sync(&kSchema, attributes.get(), nullptr, &error);
    if (error != nullptr) {
        if (value != nullptr) {
            secret_value_unref(value);
        }
        return {statusFromError(error, SecretServiceStage::talkingToService), std::nullopt};
    }
    // No error and no value means the lookup ran and nothing matched.
    if (value == nullptr) {
        return {SecStatus::itemNotFound, std::nullopt};
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // Copied with its length, since the data are arbitrary bytes that may contain NUL.
    SecretLookup found{SecStatus::success, std::string(bytes, length)};
    secret_value_unref(value);
    return found;
}

std::int32_t LibsecretBackend::storeLocked(const SecretItemQuery& query, std::string_view data) {
    const Attributes attributes = attributesOf(query);
    SecretValue* value =
        secret_value_new(data.data(), static_cast<gssize>(data.size()), "application/octet-stream");
    const std::string label = "Corvane secret " + query.account;
    GError* error = nullptr;
    // Storing replaces an item with the same attributes, which is what update needs; add checks
    // for an existing item first.
    const gboolean stored =
        secret_password_storev_binary_sync(&kSchema, attributes.get(), SECRET_COLLECTION_DEFAULT,
                                           label.c_str(), value, nullptr, &error);
    // Released before the error check, so the value is freed on every path.
    secret_value_unref(value);
    if (error != nullptr) {
        return statusFromError(error, SecretServiceStage::talkingToService);
    }
    return stored ? SecStatus::success : SecStatus::internalComponent;
}

SecretLookup LibsecretBackend::copyMatching(const SecretItemQuery& query, bool returnData) {
    // The lock spans the bus check and the lookup, so calls from several threads run one after
    // another.
    std::lock_guard lock(mutex_);
    if (const auto failure = busFailureLocked()) {
        return {*failure, std::nullopt};
    }
    SecretLookup lookup = lookupLocked(query);
    // The data are dropped only after the lookup, so the status still tells whether the item
    // exists.
    if (!returnData) {
        lookup.data.reset();
    }
    return lookup;
}

std::int32_t LibsecretBackend::add(const SecretItemQuery& query, std::string_view data) {
    std::lock_guard lock(mutex_);
    if (const auto failure = busFailureLocked()) {
        return *failure;
    }
    // Lookup and store run under one lock, so no other call of this backend can create the item in
    // between; storing alone would replace an existing item.
    const SecretLookup existing = lookupLocked(query);
    if (existing.status == SecStatus::success) {
        return SecStatus::duplicateItem;
    }
    // A lookup failure other than not found, such as a locked collection, is passed on, and
    // nothing is stored.
    if (existing.status != SecStatus::itemNotFound) {
        return existing.status;
    }
    return storeLocked(query, data);
}

std::int32_t LibsecretBackend::update(const SecretItemQuery& query, std::string_view data) {
    std::lock_guard lock(mutex_);
    if (const auto failure = busFailureLocked()) {
        return *failure;
    }
    const SecretLookup existing = lookupLocked(query);
    // A missing item gives itemNotFound here, because the store call alone would create it.
    if (existing.status != SecStatus::success) {
        return existing.status;
    }
    return storeLocked(query, data);
}

std::int32_t LibsecretBackend::remove(const SecretItemQuery& query) {
    std::lock_guard lock(mutex_);
    if (const auto failure = busFailureLocked()) {
        return *failure;
    }
    const Attributes attributes = attributesOf(query);
    GError* error = nullptr;
    const gboolean removed =
        secret_password_clearv_sync(&kSchema, attributes.get(), nullptr, &error);
    if (error != nullptr) {
        return statusFromError(error, SecretServiceStage::talkingToService);
    }
    // clearv gives FALSE without an error when nothing matched, which maps to itemNotFound.
    return removed ? SecStatus::success : SecStatus::itemNotFound;
}

}  // namespace corvane::platform
