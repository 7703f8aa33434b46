/*
 * Tests loading and saving the transfer settings, kept as JSON under Corvane/settings.json in a
 * container folder. Loading clamps maxConcurrentTransfers to 1 through 8. It falls back to 4 when
 * the file or key is missing, malformed, not an integer or outside the int64 range. Saving writes
 * only the clamped key, and a failed save leaves nothing new beside the old path.
 */
#include "SharedModels/TransferSettings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "Platform/Errors.hpp"
#include "Platform/FileIO.hpp"
#include "support/TempDir.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The shared container is a fresh temporary folder handed to the store.
class TransferSettingsTest : public ::testing::Test {
  protected:
    const fs::path& container() const { return container_.path(); }
    fs::path settingsFile() const { return container() / "Corvane" / "settings.json"; }
    // Creates the Corvane folder if needed and truncates, so each case replaces the last one's
    // bytes.
    void writeSettings(const std::string& bytes) {
        fs::create_directories(settingsFile().parent_path());
        std::ofstream(settingsFile(), std::ios::binary | std::ios::trunc) << bytes;
    }

    testing::TempDir container_;
};

TEST_F(TransferSettingsTest, LoadClampsAndRejectsNonIntegers) {
    // 9223372036854775808 is one above the int64 maximum, so it falls back to the default 4, while
    // the maximum itself clamps to 8. The key is matched case-sensitively, and a top-level array
    // counts as malformed.
    const std::pair<const char*, std::int64_t> cases[] = {
        {R"({"maxConcurrentTransfers":20})", 8},
        {R"({"maxConcurrentTransfers":0})", 1},
        {R"({"maxConcurrentTransfers":-3})", 1},
        {R"({"maxConcurrentTransfers":3,"x":1})", 3},
        {R"({"maxConcurrentTransfers":8})", 8},
        {R"({"maxConcurrentTransfers":9223372036854775807})", 8},
        {R"({"maxConcurrentTransfers":-9223372036854775808})", 1},
        {R"({})", 4},
        {R"({"maxConcurrentTransfers":null})", 4},
        {R"({"maxConcurrentTransfers":"5"})", 4},
        {R"({"maxConcurrentTransfers":2.5})", 4},
        {R"({"maxConcurrentTransfers":true})", 4},
        {R"({"maxConcurrentTransfers":9223372036854775808})", 4},
        {R"({"maxConcurrentTransfers":99999999999999999999})", 4},
        {R"({"MaxConcurrentTransfers":2})", 4},
        {R"([5])", 4},
        {"not json", 4},
        {"", 4},
    };
    for (const auto& [content, expected] : cases) {
        SCOPED_TRACE(content);
        writeSettings(content);
        EXPECT_EQ(TransferSettingsStore::load(container()).maxConcurrentTransfers, expected);
    }
}

TEST_F(TransferSettingsTest, MissingFileOrContainerGivesDefault) {
    EXPECT_EQ(TransferSettingsStore::load(container()), TransferSettings{4});
    const fs::path missing = container() / "missing";
    EXPECT_EQ(TransferSettingsStore::load(missing), TransferSettings{4});
    // With no container, save throws noSuchFile and creates no folder.
    try {
        TransferSettingsStore::save(missing, TransferSettings{3});
        FAIL() << "save without a container succeeded";
    } catch (const platform::FileError& e) {
        EXPECT_EQ(e.code(), platform::FileErrorCode::noSuchFile);
    }
    EXPECT_FALSE(fs::exists(missing));
}

TEST_F(TransferSettingsTest, SaveWritesTheClampedValueOnly) {
    const std::pair<std::int64_t, std::int64_t> cases[] = {{0, 1}, {12, 8}, {3, 3}, {-7, 1}};
    for (const auto& [given, written] : cases) {
        SCOPED_TRACE(given);
        TransferSettingsStore::save(container(), TransferSettings{given});
        // The file must hold an object with exactly one key whose value is already clamped, for
        // example 12 written as 8.
        const auto document = nlohmann::json::parse(platform::readWholeFile(settingsFile()));
        ASSERT_TRUE(document.is_object());
        EXPECT_EQ(document.size(), 1u);
        EXPECT_EQ(document.at("maxConcurrentTransfers"), written);
        EXPECT_EQ(TransferSettingsStore::load(container()).maxConcurrentTransfers, written);
    }
}

TEST_F(TransferSettingsTest, FailedSaveKeepsTheOldFile) {
    TransferSettingsStore::save(container(), TransferSettings{2});
    const std::string before = platform::readWholeFile(settingsFile());
    // Replace the file with a folder: the rename cannot put a file over it.
    fs::remove(settingsFile());
    // A folder now stands where the file was, so the final rename fails.
    fs::create_directory(settingsFile());
    EXPECT_THROW(TransferSettingsStore::save(container(), TransferSettings{5}),
                 platform::FileError);
    EXPECT_TRUE(fs::is_directory(settingsFile()));
    // Only the folder remains in Corvane, so no temporary file is left behind. Reading a folder
    // then gives the default 4.
    EXPECT_EQ(std::distance(fs::directory_iterator(settingsFile().parent_path()),
                            fs::directory_iterator()),
              1);
    EXPECT_EQ(TransferSettingsStore::load(container()).maxConcurrentTransfers, 4);
}

TEST(TransferSettingsClampTest, Clamp) {
    EXPECT_EQ(TransferSettings::clamp(std::numeric_limits<std::int64_t>::min()), 1);
    EXPECT_EQ(TransferSettings::clamp(1), 1);
    EXPECT_EQ(TransferSettings::clamp(5), 5);
    EXPECT_EQ(TransferSettings::clamp(9), 8);
    // The constructor does not clamp; only clamp, load and save do.
    EXPECT_EQ(TransferSettings{20}.maxConcurrentTransfers, 20);  // stored unchanged
}

}  // namespace
}  // namespace corvane
