// One contract for every keychain backend: the in-memory backend of the unit tests and the
// Secret Service backend on a real gnome-keyring must answer alike, so that what the keychain
// store's tests show on the fake holds on the real keychain. The Secret Service cases run in a
// child process with a private bus and keyring (support/PrivateSession.hpp), never the user's.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "Platform/LibsecretBackend.hpp"
#include "SharedModels/KeychainStore.hpp"
#include "support/InMemorySecretBackend.hpp"
#include "support/PrivateSession.hpp"
#include "support/TempDir.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace platform::SecStatus;
using platform::SecretItemQuery;

enum class Backend { inMemory, secretService };

class SecretBackendContractTest : public ::testing::TestWithParam<Backend> {
  protected:
    // False when the case ran in its child process instead; the test body then ends.
    bool ready() {
        if (GetParam() == Backend::inMemory) {
            backend_ = std::make_unique<testing::InMemorySecretBackend>();
            return true;
        }
        if (!testing::insidePrivateSession()) {
            testing::rerunInPrivateSession(testing::PrivateSession::keyring);
            return false;
        }
        backend_ = std::make_unique<platform::LibsecretBackend>();
        return true;
    }
    platform::SecretBackend& backend() { return *backend_; }

    static SecretItemQuery queryFor(const std::string& account,
                                    const std::string& group = "group.one",
                                    const std::string& service = "com.example.test-service") {
        return {service, account, group};
    }

    std::unique_ptr<platform::SecretBackend> backend_;
    const std::string account_ = platform::Uuid::random().string();
};

TEST_P(SecretBackendContractTest, AMissingItemIsNotFoundForEveryOperation) {
    if (!ready()) {
        return;
    }
    const SecretItemQuery query = queryFor(account_);
    const auto lookup = backend().copyMatching(query, true);
    EXPECT_EQ(lookup.status, itemNotFound);
    EXPECT_FALSE(lookup.data.has_value());
    EXPECT_EQ(backend().update(query, "x"), itemNotFound);
    EXPECT_EQ(backend().remove(query), itemNotFound);
    EXPECT_EQ(backend().copyMatching(query, true).status, itemNotFound);  // update added nothing
}

TEST_P(SecretBackendContractTest, ItemsHoldArbitraryBytesAndFollowTheirLifecycle) {
    if (!ready()) {
        return;
    }
    const SecretItemQuery query = queryFor(account_);
    const std::string binary("\xFF\x00\xFEsecret ", 10);
    ASSERT_EQ(backend().add(query, binary), success);
    EXPECT_EQ(backend().add(query, "again"), duplicateItem);

    const auto found = backend().copyMatching(query, true);
    EXPECT_EQ(found.status, success);
    EXPECT_EQ(found.data, binary);
    const auto withoutData = backend().copyMatching(query, false);
    EXPECT_EQ(withoutData.status, success);
    EXPECT_FALSE(withoutData.data.has_value());

    ASSERT_EQ(backend().update(query, "replaced"), success);
    EXPECT_EQ(backend().copyMatching(query, true).data, "replaced");
    ASSERT_EQ(backend().update(query, ""), success);
    EXPECT_EQ(backend().copyMatching(query, true).data, "");

    EXPECT_EQ(backend().remove(query), success);
    EXPECT_EQ(backend().copyMatching(query, true).status, itemNotFound);
    EXPECT_EQ(backend().remove(query), itemNotFound);
}

TEST_P(SecretBackendContractTest, EveryAttributeTakesPartInTheAddress) {
    if (!ready()) {
        return;
    }
    const SecretItemQuery query = queryFor(account_);
    ASSERT_EQ(backend().add(query, "one"), success);
    const std::pair<const char*, SecretItemQuery> others[] = {
        {"other group", queryFor(account_, "group.two")},
        {"other account", queryFor(account_ + "0")},
        {"account prefix", queryFor(account_.substr(0, 8))},
        {"other service", queryFor(account_, "group.one", "com.example.other-service")},
    };
    for (const auto& [name, other] : others) {
        SCOPED_TRACE(name);
        EXPECT_EQ(backend().copyMatching(other, true).status, itemNotFound);
        EXPECT_EQ(backend().update(other, "two"), itemNotFound);
        EXPECT_EQ(backend().remove(other), itemNotFound);
    }
    EXPECT_EQ(backend().copyMatching(query, true).data, "one");
    // A second item beside the first leaves it alone.
    ASSERT_EQ(backend().add(others[0].second, "two"), success);
    EXPECT_EQ(backend().copyMatching(query, true).data, "one");
    EXPECT_EQ(backend().remove(query), success);
    EXPECT_EQ(backend().copyMatching(others[0].second, true).data, "two");
}

// The keychain store over the backend keeps the secret in the keychain, never in a file.
TEST_P(SecretBackendContractTest, TheKeychainStoreKeepsSecretsInTheBackend) {
    if (!ready()) {
        return;
    }
    testing::TempDir container;
    const platform::Uuid id = platform::Uuid::random();
    KeychainStore::setSecret(backend(), container.path(), "first", id);
    KeychainStore::setSecret(backend(), container.path(), "second", id);
    EXPECT_EQ(KeychainStore::secret(backend(), container.path(), id), "second");
    EXPECT_FALSE(fs::exists(KeychainStore::fallbackFileURL(container.path(), id)));
    KeychainStore::deleteSecret(backend(), container.path(), id);
    try {
        KeychainStore::secret(backend(), container.path(), id);
        ADD_FAILURE() << "a deleted secret was read";
    } catch (const KeychainError& e) {
        EXPECT_EQ(e.status(), itemNotFound);
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, SecretBackendContractTest,
                         ::testing::Values(Backend::inMemory, Backend::secretService),
                         [](const ::testing::TestParamInfo<Backend>& info) {
                             return info.param == Backend::inMemory ? "InMemory" : "SecretService";
                         });

}  // namespace
}  // namespace corvane
