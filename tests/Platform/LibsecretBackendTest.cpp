// How the Secret Service backend reads GLib errors. Only "no Secret Service here" may send the
// keychain store to its fallback files; a transient failure must reach the caller as an error,
// or a new secret would go to the file while the keyring keeps serving the old one.
#include "Platform/LibsecretBackend.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

namespace corvane::platform {
namespace {

using Stage = SecretServiceStage;

TEST(LibsecretBackendTest, ErrorsMapToKeychainStatuses) {
    struct Case {
        const char* name;
        GQuark domain;
        int code;
        Stage stage;
        std::int32_t status;
    };
    const Stage bus = Stage::connectingToBus;
    const Stage service = Stage::talkingToService;
    const Case cases[] = {
        // No session bus at all: nothing can answer for the Secret Service.
        {"no bus address, no display", G_IO_ERROR, G_IO_ERROR_FAILED, bus,
         SecStatus::missingEntitlement},
        {"bus socket missing", G_IO_ERROR, G_IO_ERROR_NOT_FOUND, bus,
         SecStatus::missingEntitlement},
        {"nobody listens on the socket", G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, bus,
         SecStatus::missingEntitlement},
        {"bus launcher missing", G_SPAWN_ERROR, G_SPAWN_ERROR_NOENT, bus,
         SecStatus::missingEntitlement},
        {"bus slow to answer", G_IO_ERROR, G_IO_ERROR_TIMED_OUT, bus, SecStatus::notAvailable},
        // A bus without the service.
        {"name has no owner, no service file", G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN, service,
         SecStatus::missingEntitlement},
        {"name has no owner", G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER, service,
         SecStatus::missingEntitlement},
        {"no service file to activate", G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND, service,
         SecStatus::missingEntitlement},
        // The service is there but did not answer this time.
        {"call timed out", G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT, service, SecStatus::notAvailable},
        {"call timed out (newer code)", G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT, service,
         SecStatus::notAvailable},
        {"no reply", G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY, service, SecStatus::notAvailable},
        {"service still starting, start failed", G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_CHILD_EXITED,
         service, SecStatus::notAvailable},
        {"bus went away", G_DBUS_ERROR, G_DBUS_ERROR_DISCONNECTED, service,
         SecStatus::notAvailable},
        {"connection closed", G_IO_ERROR, G_IO_ERROR_CLOSED, service, SecStatus::notAvailable},
        {"io timeout", G_IO_ERROR, G_IO_ERROR_TIMED_OUT, service, SecStatus::notAvailable},
        // Errors that were once all read as "no keychain".
        {"socket missing mid-call", G_IO_ERROR, G_IO_ERROR_NOT_FOUND, service,
         SecStatus::internalComponent},
        {"access denied", G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED, service,
         SecStatus::internalComponent},
        {"unknown method", G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, service,
         SecStatus::internalComponent},
        {"spawn error mid-call", G_SPAWN_ERROR, G_SPAWN_ERROR_NOENT, service,
         SecStatus::internalComponent},
        // The service's own answers.
        {"collection locked", SECRET_ERROR, SECRET_ERROR_IS_LOCKED, service,
         SecStatus::interactionNotAllowed},
        {"no such item", SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT, service,
         SecStatus::itemNotFound},
        {"already exists", SECRET_ERROR, SECRET_ERROR_ALREADY_EXISTS, service,
         SecStatus::duplicateItem},
        {"protocol", SECRET_ERROR, SECRET_ERROR_PROTOCOL, service, SecStatus::internalComponent},
        {"unrelated domain", G_FILE_ERROR, G_FILE_ERROR_FAILED, service,
         SecStatus::internalComponent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(keychainStatusForError(c.domain, c.code, c.stage), c.status);
    }
}

}  // namespace
}  // namespace corvane::platform
