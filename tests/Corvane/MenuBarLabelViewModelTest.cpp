/*
 * Tests the menu bar label model, which combines a transfers model's indicator with the
 * showActivityInMenuBar default. Each fixture call stores one account in a new temporary
 * container, fills the account's metadata database with transfer rows, and creates a transfers
 * model over them, driven by a manual clock, main queue and notification source. The badge in the
 * image appears only while the default is on or absent; opacity and status text follow the
 * activity either way. The label must announce changes from either source and stop listening once
 * it is destroyed.
 */
#include "Corvane/ViewModels/MenuBarLabelViewModel.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "SharedModels/AccountStore.hpp"
#include "support/ManualClock.hpp"
#include "support/ManualMainQueue.hpp"
#include "support/ManualNotificationSource.hpp"
#include "support/TempDir.hpp"

namespace corvane::viewmodels {
namespace {

using Direction = TransferRecord::Direction;
using State = TransferRecord::State;

// The defaults key the label reads; tests set or remove it directly in the defaults file.
constexpr std::string_view kShowActivity = "showActivityInMenuBar";

// One transfer row that puts the account's indicator where a case wants it.
struct Row {
    Direction direction;
    State state;
};

// containers keeps every temporary folder alive until the test ends. store points at the most
// recently created account's database, so addRows always adds to that account.
class MenuBarLabelViewModelTest : public ::testing::Test {
  protected:
    // A container with one account whose transfer table holds `rows`, and a transfers model
    // over it.
    std::shared_ptr<app::TransfersModel> transfersWith(const std::vector<Row>& rows) {
        containers.push_back(std::make_unique<testing::TempDir>());
        const auto& container = containers.back()->path();
        AccountConfig config;
        config.id = platform::Uuid::random();
        config.displayName = "Work";
        config.endpoint = "http://127.0.0.1:9";
        config.region = "us-east-1";
        config.bucket = "bucket";
        config.accessKeyID = "AKID";
        AccountStore::save(container, {config});
        // Opens the account's database at the path derived from container and id; the manual clock
        // stamps the records.
        store = std::make_unique<MetadataStore>(MetadataStore::databasePath(container, config.id),
                                                clock);
        addRows(rows);
        return app::TransfersModel::create({container, clock, queue, notifications, [] {}});
    }

    // Each row gets a unique name from the running counter and is half done (5 of 10 bytes), which
    // gives the 50% in the status texts; a failed row also gets an error text.
    void addRows(const std::vector<Row>& rows) {
        for (const auto& row : rows) {
            const std::string name = "file" + std::to_string(rowsAdded++);
            auto record = TransferRecord::start(name, name, row.direction, 10, clock);
            record.bytesDone = 5;
            record.state = row.state;
            if (row.state == State::failed) {
                record.error = "boom";
            }
            store->upsertTransfer(record);
        }
    }

    std::vector<std::unique_ptr<testing::TempDir>> containers;
    testing::TempDir configFolder;
    testing::ManualClock clock;
    testing::ManualMainQueue queue{clock};
    testing::ManualNotificationSource notifications;
    std::unique_ptr<MetadataStore> store;
    int rowsAdded = 0;
    // Built from configFolder, which is declared earlier, so the folder exists when the defaults
    // path is formed.
    app::UserDefaults defaults{configFolder.path() / "defaults.json"};
};

TEST_F(MenuBarLabelViewModelTest, ImageAndBrightnessFollowActivityAndTheShowActivityDefault) {
    struct Activity {
        const char* name;
        std::vector<Row> rows;
        const char* imageWhenShown;
        double opacity;
        const char* status;
    };
    const std::vector<Activity> activities = {
        {"idle", {}, "MenuBarIcon", 0.75, "Up to Date"},
        {"upload",
         {{Direction::upload, State::active}},
         "MenuBarIconUp",
         1.0,
         "Uploading\u2026 50%"},
        {"download",
         {{Direction::download, State::active}},
         "MenuBarIconDown",
         1.0,
         "Downloading\u2026 50%"},
        {"both",
         {{Direction::upload, State::active}, {Direction::download, State::active}},
         "MenuBarIconBoth",
         1.0,
         "Syncing\u2026 50%"},
        {"failed transfer",
         {{Direction::upload, State::failed}},
         "MenuBarIconAttention",
         1.0,
         "Attention Needed"},
    };
    struct Setting {
        const char* name;
        std::optional<bool> stored;  // none: the key is absent
        bool shows;
    };
    const std::vector<Setting> settings = {
        {"absent", std::nullopt, true},
        {"on", true, true},
        {"off", false, false},
    };
    for (const auto& activity : activities) {
        // One transfers model per activity is reused for the three settings. A new label model is
        // built for each setting, so it reads the default afresh.
        auto transfers = transfersWith(activity.rows);
        for (const auto& setting : settings) {
            SCOPED_TRACE(std::string(activity.name) + ", activity " + setting.name);
            if (setting.stored) {
                defaults.setBool(kShowActivity, *setting.stored);
            } else {
                defaults.remove(kShowActivity);
            }
            MenuBarLabelViewModel model({*transfers, defaults});
            EXPECT_EQ(model.imageName(), setting.shows ? activity.imageWhenShown : "MenuBarIcon");
            // Brightness tells "something is moving" even with the badges off.
            EXPECT_EQ(model.opacity(), activity.opacity);
            EXPECT_EQ(model.accessibilityLabel(), std::string("Corvane: ") + activity.status);
            // The tooltip is the same text as the accessibility label.
            EXPECT_EQ(model.tooltip(), model.accessibilityLabel());
        }
    }
}

// Rows and the default are changed while a label listens: each source announces on its own. Once
// the label's scope ends, neither source may reach the counter.
TEST_F(MenuBarLabelViewModelTest, AnnouncesChangesOfEitherSourceUntilDestroyed) {
    auto transfers = transfersWith({});
    int announced = 0;
    std::vector<std::string> imagesSeen;
    {
        MenuBarLabelViewModel model({*transfers, defaults});
        model.changed.connect([&] {
            ++announced;
            imagesSeen.push_back(model.imageName());
        });

        addRows({{Direction::upload, State::active}});
        // Added rows are seen only after refresh(), which triggers the first announcement.
        transfers->refresh();
        ASSERT_EQ(announced, 1);
        EXPECT_EQ(imagesSeen.back(), "MenuBarIconUp");

        // The settings' switch writes the default; the icon must drop the badge at once.
        defaults.setBool(kShowActivity, false);
        ASSERT_EQ(announced, 2);
        EXPECT_EQ(imagesSeen.back(), "MenuBarIcon");
        // Opacity stays at 1.0 because the upload is still active; only the badge follows the
        // default.
        EXPECT_EQ(model.opacity(), 1.0);
    }
    // A model that is gone must not be called back (it would touch freed memory).
    transfers->refresh();
    defaults.setBool(kShowActivity, true);
    EXPECT_EQ(announced, 2);
}

}  // namespace
}  // namespace corvane::viewmodels
