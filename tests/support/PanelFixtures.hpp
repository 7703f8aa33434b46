// A temporary container with the application's real transfers model and domain manager over
// it (the model reads the accounts' secrets from an in-memory keychain), and the panel's model
// on top, for the panel's model and window tests. Accounts are stored
// with transfer rows of chosen ages and chosen stats; the transfers model reads them at its next
// refresh. Also a folder in which an atomic write cannot succeed, even for root.
#pragma once

#include <linux/limits.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Corvane/Core/DomainManager.hpp"
#include "Corvane/Core/TransfersModel.hpp"
#include "Corvane/ViewModels/MenuBarPanelViewModel.hpp"
#include "MetadataStore/MetadataStore.hpp"
#include "SharedModels/AccountStore.hpp"
#include "SharedModels/KeychainStore.hpp"
#include "support/AccountFixtures.hpp"
#include "support/InMemorySecretBackend.hpp"
#include "support/ManualClock.hpp"
#include "support/ManualMainQueue.hpp"
#include "support/ManualNotificationSource.hpp"
#include "support/ScriptedDomainService.hpp"
#include "support/TempDir.hpp"
#include "support/UpdateFixtures.hpp"

namespace corvane::testing {

struct Row {
    std::string filename;
    TransferRecord::Direction direction;
    TransferRecord::State state;
    std::int64_t bytesDone;
    std::int64_t bytesTotal;
    double ageSeconds = 0;  // how long before "now" the row was last written
    std::optional<std::string> error = std::nullopt;
};

struct Stats {
    std::optional<std::string> cacheBytes;
    std::optional<std::string> cacheCapBytes;
    std::optional<std::string> lastError;
};

class PanelWorld {
  public:
    using Panel = viewmodels::MenuBarPanelViewModel;

    PanelWorld() {
        AccountStore::corvaneFolderURL(container.path());
        domains = app::DomainManager::create({queue, service, secrets, container.path()});
        transfers = app::TransfersModel::create({container.path(),
                                                 clock,
                                                 queue,
                                                 notifications,
                                                 [this] { ++forcedSweeps; },
                                                 {},
                                                 &secrets});
        panel = std::make_unique<Panel>(Panel::Dependencies{
            *transfers, *domains, shell, [this] { settingsOpened.push_back(shell.activations); }});
    }

    // Stores the account with its secret, its rows (ids: filename + "-id") and stats.
    AccountConfig addAccount(const std::string& name, const std::vector<Row>& rows,
                             const Stats& stats = {}) {
        const auto config = account(name);
        accounts.push_back(config);
        AccountStore::save(container.path(), accounts);
        KeychainStore::setSecret(secrets, container.path(), "secret-of-" + name, config.id);
        MetadataStore store(MetadataStore::databasePath(container.path(), config.id), clock);
        for (const auto& row : rows) {
            // The row's write time comes from the clock, so the clock is set back for it.
            const auto now = clock.wallNow();
            clock.setWall(platform::Date(now.microsecondsSince1970() -
                                         static_cast<std::int64_t>(row.ageSeconds * 1e6)));
            auto record = TransferRecord::start(row.filename + "-id", row.filename, row.direction,
                                                row.bytesTotal, clock);
            record.bytesDone = row.bytesDone;
            record.state = row.state;
            record.error = row.error;
            store.upsertTransfer(record);
            clock.setWall(now);
        }
        if (stats.cacheBytes) {
            store.setStat("cacheBytes", *stats.cacheBytes);
        }
        if (stats.cacheCapBytes) {
            store.setStat("cacheCapBytes", *stats.cacheCapBytes);
        }
        if (stats.lastError) {
            store.setStat("lastError", *stats.lastError);
        }
        return config;
    }

    TempDir container;
    ManualClock clock;
    ManualMainQueue queue{clock};
    ManualNotificationSource notifications;
    ScriptedDomainService service;
    InMemorySecretBackend secrets;
    RecordingAppShell shell;
    std::shared_ptr<app::DomainManager> domains;
    std::shared_ptr<app::TransfersModel> transfers;
    std::unique_ptr<Panel> panel;
    std::vector<AccountConfig> accounts;
    // The activation count at each opening of the settings: activation must come first.
    std::vector<int> settingsOpened;
    int forcedSweeps = 0;
};

// A folder under `base` in which `leaf` gets a path of exactly the longest length the system
// takes. The file itself can be read, but the temporary file of an atomic write, whose name is
// longer, cannot be made: a write fails even for root, whom permission bits do not stop.
inline std::filesystem::path folderLeavingNoRoomFor(const std::filesystem::path& base,
                                                    const std::string& leaf) {
    constexpr std::size_t kLongest = PATH_MAX - 1;
    std::filesystem::path folder = base;
    std::size_t remaining = kLongest - (base / leaf).string().size();
    while (remaining > 0) {
        // A component and its separator; each name stays far below the 255-byte limit, and the
        // last one never has to be empty.
        std::size_t take = std::min<std::size_t>(201, remaining);
        if (remaining - take == 1) {
            --take;
        }
        folder /= std::string(take - 1, 'd');
        remaining -= take;
    }
    std::filesystem::create_directories(folder);
    EXPECT_EQ((folder / leaf).string().size(), kLongest);
    return folder;
}

}  // namespace corvane::testing
