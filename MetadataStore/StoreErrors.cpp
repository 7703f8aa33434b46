/*
 * Builds the messages of the store's own errors. Each one passes SQLITE_ERROR and a message built
 * here to DatabaseError. The not-found error and the expired-anchor error also keep their inputs
 * so that callers can read them.
 */
#include "MetadataStore/StoreErrors.hpp"

#include <sqlite3.h>

#include "MetadataStore/ItemRecord.hpp"

namespace corvane {
namespace {

// An items row gets the short form "no item <key>". Any other table gets the long form: for
// example, table "transfers" with key "x" gives "no row x in table transfers".
std::string missingRowMessage(const std::string& table, const std::string& key) {
    if (table == ItemRecord::databaseTableName) {
        return "no item " + key;
    }
    return "no row " + key + " in table " + table;
}

}  // namespace

DecodingError::DecodingError(const std::string& message) : DatabaseError(SQLITE_ERROR, message) {}

// The base class is built before the members, so missingRowMessage reads table and key before they
// are moved into table_ and key_.
RecordNotFoundError::RecordNotFoundError(std::string table, std::string key)
    : DatabaseError(SQLITE_ERROR, missingRowMessage(table, key)),
      table_(std::move(table)),
      key_(std::move(key)) {}

// For example, anchor 5 with current anchor 3 reads "the sync anchor 5 has expired (current anchor
// 3)".
ExpiredAnchorError::ExpiredAnchorError(std::int64_t anchor, std::int64_t currentAnchor)
    : DatabaseError(SQLITE_ERROR, "the sync anchor " + std::to_string(anchor) +
                                      " has expired (current anchor " +
                                      std::to_string(currentAnchor) + ")"),
      anchor_(anchor),
      currentAnchor_(currentAnchor) {}

}  // namespace corvane
