// The Secret Service backend where there is no Secret Service: with no session bus, or a bus on
// which nothing owns or can start the service, every call reports the missing entitlement, and
// the keychain store over it keeps the secret in its fallback file. Each case runs in a child
// process with a session of its own (support/PrivateSession.hpp).
#include "Platform/LibsecretBackend.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "Platform/FileIO.hpp"
#include "SharedModels/KeychainStore.hpp"
#include "support/PrivateSession.hpp"
#include "support/TempDir.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using platform::LibsecretBackend;
using platform::SecStatus::missingEntitlement;
using testing::PrivateSession;

void expectNoSecretService() {
    LibsecretBackend backend;
    const platform::SecretItemQuery query{"com.pellmoorsoftware.corvane.test-service", "nobody",
                                          "group.one"};
    EXPECT_EQ(backend.copyMatching(query, true).status, missingEntitlement);
    EXPECT_EQ(backend.add(query, "x"), missingEntitlement);
    EXPECT_EQ(backend.update(query, "x"), missingEntitlement);
    EXPECT_EQ(backend.remove(query), missingEntitlement);

    testing::TempDir container;
    const platform::Uuid id = platform::Uuid::random();
    KeychainStore::setSecret(backend, container.path(), "s3cret", id);
    EXPECT_EQ(platform::readWholeFile(KeychainStore::fallbackFileURL(container.path(), id)),
              "s3cret");
    EXPECT_EQ(KeychainStore::secret(backend, container.path(), id), "s3cret");
    KeychainStore::deleteSecret(backend, container.path(), id);
    EXPECT_FALSE(fs::exists(KeychainStore::fallbackFileURL(container.path(), id)));
}

TEST(LibsecretBackendIntegrationTest, NoSessionBusGivesMissingEntitlement) {
    if (!testing::insidePrivateSession()) {
        testing::rerunInPrivateSession(PrivateSession::noBus);
        return;
    }
    expectNoSecretService();
}

TEST(LibsecretBackendIntegrationTest, ABusWithoutTheServiceGivesMissingEntitlement) {
    if (!testing::insidePrivateSession()) {
        testing::rerunInPrivateSession(PrivateSession::busWithoutSecretService);
        return;
    }
    expectNoSecretService();
}

}  // namespace
}  // namespace corvane
