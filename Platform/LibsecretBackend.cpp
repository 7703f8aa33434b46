#include "Platform/LibsecretBackend.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <string>

namespace corvane::platform {
namespace {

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
std::int32_t statusFromError(GError* error) {
    std::int32_t status = SecStatus::internalComponent;
    if (error->domain == SECRET_ERROR) {
        switch (error->code) {
            case SECRET_ERROR_IS_LOCKED:
                status = SecStatus::interactionNotAllowed;
                break;
            case SECRET_ERROR_NO_SUCH_OBJECT:
                status = SecStatus::itemNotFound;
                break;
            case SECRET_ERROR_ALREADY_EXISTS:
                status = SecStatus::duplicateItem;
                break;
            default:
                break;
        }
    } else if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR ||
               error->domain == G_SPAWN_ERROR) {
        // No session bus, or nothing on it answers for the Secret Service.
        status = SecStatus::missingEntitlement;
    }
    g_error_free(error);
    return status;
}

}  // namespace

LibsecretBackend& LibsecretBackend::shared() {
    static LibsecretBackend backend;
    return backend;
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
        return {statusFromError(error), std::nullopt};
    }
    if (value == nullptr) {
        return {SecStatus::itemNotFound, std::nullopt};
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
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
    secret_value_unref(value);
    if (error != nullptr) {
        return statusFromError(error);
    }
    return stored ? SecStatus::success : SecStatus::internalComponent;
}

SecretLookup LibsecretBackend::copyMatching(const SecretItemQuery& query, bool returnData) {
    std::lock_guard lock(mutex_);
    SecretLookup lookup = lookupLocked(query);
    if (!returnData) {
        lookup.data.reset();
    }
    return lookup;
}

std::int32_t LibsecretBackend::add(const SecretItemQuery& query, std::string_view data) {
    std::lock_guard lock(mutex_);
    const SecretLookup existing = lookupLocked(query);
    if (existing.status == SecStatus::success) {
        return SecStatus::duplicateItem;
    }
    if (existing.status != SecStatus::itemNotFound) {
        return existing.status;
    }
    return storeLocked(query, data);
}

std::int32_t LibsecretBackend::update(const SecretItemQuery& query, std::string_view data) {
    std::lock_guard lock(mutex_);
    const SecretLookup existing = lookupLocked(query);
    if (existing.status != SecStatus::success) {
        return existing.status;
    }
    return storeLocked(query, data);
}

std::int32_t LibsecretBackend::remove(const SecretItemQuery& query) {
    std::lock_guard lock(mutex_);
    const Attributes attributes = attributesOf(query);
    GError* error = nullptr;
    const gboolean removed =
        secret_password_clearv_sync(&kSchema, attributes.get(), nullptr, &error);
    if (error != nullptr) {
        return statusFromError(error);
    }
    return removed ? SecStatus::success : SecStatus::itemNotFound;
}

}  // namespace corvane::platform
