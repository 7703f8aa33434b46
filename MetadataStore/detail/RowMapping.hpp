// Mapping between records and rows by column name, shared by the item, transfer and
// pending-operation rows. A table's columns are listed once, in the record's field order; reads
// and writes name them in that order and never rely on the table's physical order (migrations
// made the two differ for items). No data ever enters the SQL built here: only these names.
//
// Thread safety: ColumnList is immutable after construction; the readers are as the statement.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "Platform/Date.hpp"
#include "Platform/SqliteConnection.hpp"

namespace corvane::detail {

class ColumnList {
  public:
    // The first name is the primary key.
    ColumnList(std::string table, std::initializer_list<const char*> names);

    const std::string& table() const { return table_; }
    const char* name(int column) const { return names_.at(static_cast<size_t>(column)); }

    // "SELECT <every column> FROM <table> <rest>".
    std::string select(std::string_view rest) const;
    // "INSERT INTO <table> (<every column>) VALUES (?, ...)".
    std::string insert() const;
    // "UPDATE <table> SET <every other column> = ?, ... WHERE <key> = ?": the key binds last.
    std::string updateByKey() const;
    // insert(), and on a clash of the key an update of every other column instead.
    std::string upsert() const;

  private:
    std::string table_;
    std::vector<const char*> names_;
    std::string joined_;  // "a, b, c"
};

// Reads one fetched row whose columns were selected in `columns` order. A NULL in a required
// column, or a date of no known form, throws DecodingError naming the table and column.
class RowReader {
  public:
    RowReader(const platform::SqliteStatement& row, const ColumnList& columns)
        : row_(row), columns_(columns) {}

    std::string text(int column) const;
    std::optional<std::string> optionalText(int column) const;
    std::int64_t int64(int column) const;
    std::optional<std::int64_t> optionalInt64(int column) const;
    // True for any non-zero number, as stored Booleans may be.
    bool boolean(int column) const;
    platform::Date date(int column) const;
    std::optional<platform::Date> optionalDate(int column) const;

  private:
    void requireValue(int column) const;

    const platform::SqliteStatement& row_;
    const ColumnList& columns_;
};

// Steps through a query (arguments bound) and reads every row with `read`.
template <class Read>
auto readRows(platform::SqliteStatement& statement, Read read)
    -> std::vector<std::invoke_result_t<Read&, const platform::SqliteStatement&>> {
    std::vector<std::invoke_result_t<Read&, const platform::SqliteStatement&>> rows;
    while (statement.step()) {
        rows.push_back(read(statement));
    }
    return rows;
}

// The stored text of an optional date; no value for none (written as NULL).
std::optional<std::string> optionalDateText(const std::optional<platform::Date>& date);

}  // namespace corvane::detail
