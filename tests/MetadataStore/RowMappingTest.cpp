// The row mapping shared by the store's operations, driven inside transactions of a second
// connection on a migrated file.
#include <gtest/gtest.h>

#include "MetadataStore/detail/ItemRows.hpp"
#include "StoreTestSupport.hpp"

namespace corvane {
namespace {

using testing::dateAt;

class RowMappingTest : public testing::StoreTest {
  protected:
    // Base members are built first, so path_ already names the store's file when db_ opens it.
    RowMappingTest() : db_(path_, {}) {}

    ItemRecord record(const std::string& id, const std::string& key) {
        // Every field gets a value and the three dates differ, so a mapping that dropped a field
        // or swapped two date columns would fail the equality checks.
        return ItemRecord::make(id, "ROOT", key, key, "e", std::nullopt, 1, dateAt(2024, 1, 1),
                                false, 0, dateAt(2024, 2, 2), dateAt(2024, 3, 3));
    }

    platform::SqliteDatabase db_;
};

TEST_F(RowMappingTest, RecordsRoundTripEveryField) {
    const ItemRecord written = record("I", "k");
    // Written through the row mapping on db_ and read back through the store, so both directions
    // must agree on every column.
    db_.write([&](platform::SqliteConnection& c) { detail::insertItem(c, written); });
    EXPECT_EQ(store().itemById("I"), written);
}

TEST_F(RowMappingTest, FolderFlagIsTrueForAnyNonZeroNumber) {
    db_.write([&](platform::SqliteConnection& c) { detail::insertItem(c, record("I", "k")); });
    struct Case {
        const char* stored;
        bool isFolder;
    };
    // Fractions and negatives count as folders: only a stored 0 reads as false.
    const Case cases[] = {{"1", true}, {"2", true}, {"-1", true}, {"0.5", true}, {"0", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        // No WHERE clause is needed, because the table holds only row I.
        raw().exec(std::string("UPDATE items SET isFolder = ") + c.stored);
        EXPECT_EQ(store().itemById("I")->isFolder, c.isFolder);
    }
}

TEST_F(RowMappingTest, UpdateWritesAbsentFieldsAsNull) {
    ItemRecord row = record("I", "k");
    db_.write([&](platform::SqliteConnection& c) { detail::insertItem(c, row); });
    // Both optionals are cleared, so the update must bind NULL for them rather than leave the
    // earlier values in place.
    row.lastEnumerated.reset();
    row.lastModified.reset();
    db_.write([&](platform::SqliteConnection& c) { detail::updateItem(c, row); });
    EXPECT_EQ(raw().rows("SELECT lastEnumerated, lastModified FROM items"),
              (std::vector<std::vector<std::string>>{{"<null>", "<null>"}}));
    EXPECT_EQ(store().itemById("I"), row);
}

TEST_F(RowMappingTest, MissingRowDuplicateKeyAndRollback) {
    db_.write([&](platform::SqliteConnection& c) { detail::insertItem(c, record("I", "k")); });
    const auto before = dump();
    // The same error as the mutations give for a missing row.
    try {
        db_.write([&](platform::SqliteConnection& c) {
            // This journal write comes before the failing update, so the final dump shows the
            // rollback also undoes earlier work in the same transaction.
            ItemRecord journalled = record("X", "x");
            detail::journalChange(c, journalled);
            detail::updateItem(c, record("NOPE", "x"));
        });
        ADD_FAILURE() << "updated a missing row";
    } catch (const RecordNotFoundError& error) {
        EXPECT_EQ(std::string(error.what()), "SQLite error 1: no item NOPE");
        EXPECT_EQ(error.key(), "NOPE");
    }
    try {
        db_.write([&](platform::SqliteConnection& c) {
            detail::insertItem(c, record("J", "j"));
            // Key k already belongs to row I, so this second insert breaks the unique s3Key rule,
            // and J's insert before it must be undone as well.
            detail::insertItem(c, record("K", "k"));
        });
        ADD_FAILURE() << "a second row took the key";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.code(), SQLITE_CONSTRAINT_UNIQUE);
        EXPECT_NE(std::string(error.what()).find("UNIQUE constraint failed: items.s3Key"),
                  std::string::npos);
    }
    EXPECT_EQ(dump(), before);
}

TEST_F(RowMappingTest, JournalSeqsAreNeverIssuedTwice) {
    JournalEntry entry{std::nullopt, "I", false};
    for (int i = 0; i < 3; ++i) {
        // insertJournal fills seq in, so it is cleared before each call to ask for a new one.
        entry.seq.reset();
        db_.write([&](platform::SqliteConnection& c) { detail::insertJournal(c, entry); });
        EXPECT_EQ(entry.seq, i + 1);
    }
    // Seq 1 stays and 2 and 3 go. The next insert gets 4, not 2, so deleting the newest rows does
    // not free their numbers.
    raw().exec("DELETE FROM journal WHERE seq >= 2");
    entry.seq.reset();
    db_.write([&](platform::SqliteConnection& c) { detail::insertJournal(c, entry); });
    EXPECT_EQ(entry.seq, 4);
    // A rolled-back insert leaves no gap behind.
    EXPECT_THROW(db_.write([&](platform::SqliteConnection& c) {
        JournalEntry lost{std::nullopt, "I", true};
        detail::insertJournal(c, lost);
        throw std::runtime_error("abandoned");
    }),
                 std::runtime_error);
    entry.seq.reset();
    db_.write([&](platform::SqliteConnection& c) { detail::insertJournal(c, entry); });
    EXPECT_EQ(entry.seq, 5);
}

}  // namespace
}  // namespace corvane
