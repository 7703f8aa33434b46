/*
 * Builds a ColumnList's SQL from its table and names, and reads typed values out of a fetched row
 * for RowReader. Each statement names columns in list order, so placeholder N binds column N−1 and
 * reader index i reads the i-th selected column. Required reads throw DecodingError naming the
 * table and column when a value is NULL; optional reads return no value.
 */
#include "MetadataStore/detail/RowMapping.hpp"

#include "MetadataStore/DateText.hpp"
#include "MetadataStore/StoreErrors.hpp"

namespace corvane::detail {

// For example, {"id", "a", "b"} joins to "id, a, b". The separator is skipped while joined_ is
// still empty.
ColumnList::ColumnList(std::string table, std::initializer_list<const char*> names)
    : table_(std::move(table)), names_(names) {
    for (const char* name : names_) {
        joined_ += joined_.empty() ? "" : ", ";
        joined_ += name;
    }
}

// rest follows after a space, so an empty rest leaves a trailing space.
std::string ColumnList::select(std::string_view rest) const {
    return "SELECT " + joined_ + " FROM " + table_ + " " + std::string(rest);
}

// One placeholder is written per name: three names give "?, ?, ?".
std::string ColumnList::insert() const {
    std::string placeholders;
    for (size_t i = 0; i < names_.size(); ++i) {
        placeholders += i == 0 ? "?" : ", ?";
    }
    return "INSERT INTO " + table_ + " (" + joined_ + ") VALUES (" + placeholders + ")";
}

// The loop starts at 1 to leave out the key. For example, "UPDATE t SET a = ?, b = ? WHERE id =
// ?".
std::string ColumnList::updateByKey() const {
    std::string sql = "UPDATE " + table_ + " SET ";
    for (size_t i = 1; i < names_.size(); ++i) {
        sql += std::string(i == 1 ? "" : ", ") + names_[i] + " = ?";
    }
    return sql + " WHERE " + names_[0] + " = ?";
}

// For example, "INSERT ... ON CONFLICT(id) DO UPDATE SET a = excluded.a, b = excluded.b", where
// excluded holds the values of the row that clashed.
std::string ColumnList::upsert() const {
    std::string sql = insert() + " ON CONFLICT(" + names_[0] + ") DO UPDATE SET ";
    for (size_t i = 1; i < names_.size(); ++i) {
        sql += std::string(i == 1 ? "" : ", ") + names_[i] + " = excluded." + names_[i];
    }
    return sql;
}

// For example, a NULL size in items throws "column size of table items is NULL".
void RowReader::requireValue(int column) const {
    if (row_.isNull(column)) {
        throw DecodingError(std::string("column ") + columns_.name(column) + " of table " +
                            columns_.table() + " is NULL");
    }
}

std::string RowReader::text(int column) const {
    requireValue(column);
    return row_.text(column);
}

std::optional<std::string> RowReader::optionalText(int column) const {
    if (row_.isNull(column)) {
        return std::nullopt;
    }
    return row_.text(column);
}

std::int64_t RowReader::int64(int column) const {
    requireValue(column);
    return row_.int64(column);
}

std::optional<std::int64_t> RowReader::optionalInt64(int column) const {
    if (row_.isNull(column)) {
        return std::nullopt;
    }
    return row_.int64(column);
}

bool RowReader::boolean(int column) const {
    requireValue(column);
    // As an integer, 0.5 would read as false.
    return row_.real(column) != 0;
}

// NULL is rejected first, so readDateColumn is only dereferenced for a column that holds a value.
platform::Date RowReader::date(int column) const {
    requireValue(column);
    return *readDateColumn(row_, column);
}

// NULL handling is left entirely to readDateColumn, which gives no value for it.
std::optional<platform::Date> RowReader::optionalDate(int column) const {
    return readDateColumn(row_, column);
}

// No date gives no value, which is bound as NULL. Otherwise the date is stored in formatDateText's
// form.
std::optional<std::string> optionalDateText(const std::optional<platform::Date>& date) {
    if (!date) {
        return std::nullopt;
    }
    return formatDateText(*date);
}

}  // namespace corvane::detail
