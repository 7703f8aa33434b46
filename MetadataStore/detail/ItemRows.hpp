// Row mapping of ItemRecord and JournalEntry, shared by the store's operations. Every function
// runs inside a transaction the caller holds.
//
// Thread safety: as the connection passed in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MetadataStore/ItemRecord.hpp"
#include "MetadataStore/detail/RowMapping.hpp"
#include "Platform/SqliteConnection.hpp"

namespace corvane::detail {

// Every items column, in ItemRecord's field order, id first.
const ColumnList& itemColumns();

// Reads the current row of a statement that selected itemColumns() first. Throws DecodingError
// when a required column is NULL or a date cannot be read.
ItemRecord readItem(const platform::SqliteStatement& statement);

// Runs a query selecting itemColumns() (already bound) and reads every row.
std::vector<ItemRecord> readItems(platform::SqliteStatement& statement);
// The same for the first row only; no value when there is none.
std::optional<ItemRecord> readFirstItem(platform::SqliteStatement& statement);

std::optional<ItemRecord> itemWhereId(platform::SqliteConnection& db, std::string_view id);
std::optional<ItemRecord> itemWhereKey(platform::SqliteConnection& db, std::string_view s3Key);
std::vector<ItemRecord> itemsWhereParent(platform::SqliteConnection& db, std::string_view parentId);

// Plain INSERT of every column: a clash on id or s3Key throws the constraint error.
void insertItem(platform::SqliteConnection& db, const ItemRecord& record);
// UPDATE of every non-key column by id; RecordNotFoundError when no row has the id.
void updateItem(platform::SqliteConnection& db, const ItemRecord& record);
// Inserts the entry and sets its seq to the new row id.
void insertJournal(platform::SqliteConnection& db, JournalEntry& entry);
// Journals a change of `record` (not a removal) and sets its seq to the new journal seq.
void journalChange(platform::SqliteConnection& db, ItemRecord& record);
std::int64_t currentAnchor(platform::SqliteConnection& db);

}  // namespace corvane::detail
