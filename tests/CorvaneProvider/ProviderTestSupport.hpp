// What the extension's tests share: an account in a temporary container, its secret in an
// in-memory keychain, a bucket on the shared moto peer, a scripted host, and the environment the
// extension is built with (notification posts counted).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "CorvaneProvider/FileProviderExtension.hpp"
#include "CorvaneProvider/ProviderItem.hpp"
#include "MetadataStore/MetadataStore.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/FileProvider/FileProviderError.hpp"
#include "Platform/Uuid.hpp"
#include "SharedModels/AccountConfig.hpp"
#include "SharedModels/AccountStore.hpp"
#include "SharedModels/KeychainStore.hpp"
#include "support/CountingNotificationPoster.hpp"
#include "support/InMemorySecretBackend.hpp"
#include "support/ManualClock.hpp"
#include "support/ManualScheduler.hpp"
#include "support/MotoServer.hpp"
#include "support/ScriptedHost.hpp"
#include "support/TempDir.hpp"

namespace corvane::testing {

inline const char* const kAccountId = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

// The code of a FileProviderError, or 0 for anything else (or no error).
inline int fileProviderCode(std::exception_ptr error) {
    try {
        if (error) {
            std::rethrow_exception(error);
        }
    } catch (const fp::FileProviderError& e) {
        return e.code();
    } catch (...) {
    }
    return 0;
}

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes `account` as the only entry of the container's accounts file and, when asked, its
// secret into `keychain`.
inline void writeAccount(const std::filesystem::path& container, const AccountConfig& account,
                         InMemorySecretBackend& keychain, bool withSecret) {
    std::filesystem::create_directories(container);
    AccountStore::save(container, {account});
    if (withSecret) {
        keychain.putItem(KeychainStore::baseQuery(account.id), MotoServer::secretAccessKey());
    }
}

class ProviderFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        moto = &MotoServer::shared();
        moto->reset();
        moto->createBucket(bucket);
        account.id = *platform::Uuid::parse(kAccountId);
        account.displayName = "Work files";
        account.endpoint = moto->endpoint();
        account.region = MotoServer::region();
        account.bucket = bucket;
        account.prefix = "";
        account.accessKeyID = MotoServer::accessKeyId();
        account.usePathStyle = true;
        keychain = std::make_shared<InMemorySecretBackend>();
        host = std::make_unique<ScriptedHost>(kAccountId, temp.path() / "domain-temp");
    }

    void TearDown() override { host.reset(); }

    std::filesystem::path container() const { return temp.path() / "container"; }

    // Writes the accounts file and the secret; call before start().
    void saveAccount(bool withSecret = true) {
        writeAccount(container(), account, *keychain, withSecret);
    }

    ProviderEnvironment environment() {
        ProviderEnvironment env;
        env.containerURL = [this] { return container(); };
        env.secrets = keychain;
        env.managerLocator = host->locator();
        env.makePoster = [this](const std::filesystem::path&) { return poster; };
        // The transfer reporter samples only when a test moves this scheduler's time.
        env.scheduler = &scheduler;
        if (sleeper) {
            env.sleeper = sleeper;
        }
        return env;
    }

    // Saves the account and builds the extension through the host.
    fp::ReplicatedExtension& start() {
        saveAccount();
        host->start(FileProviderExtension::factory(environment()));
        return host->extension();
    }

    // A second connection to the extension's database, as the application would open it.
    std::shared_ptr<MetadataStore> openStore() {
        return std::make_shared<MetadataStore>(
            MetadataStore::databasePath(container(), account.id));
    }

    MotoServer* moto = nullptr;
    const std::string bucket = "provider-bucket";
    AccountConfig account;
    std::shared_ptr<InMemorySecretBackend> keychain;
    TempDir temp;
    std::unique_ptr<ScriptedHost> host;
    ManualClock schedulerClock;
    ManualScheduler scheduler{schedulerClock};
    // Set before start() to choose where the extension waits; none: real sleeping.
    platform::Sleeper* sleeper = nullptr;
    std::shared_ptr<CountingNotificationPoster> poster =
        std::make_shared<CountingNotificationPoster>();
};

}  // namespace corvane::testing
