// The metadata store's errors: one family under the access layer's DatabaseError, so a caller
// that only tells database failures from others catches them all with one handler. The store's
// own errors carry SQLITE_ERROR and no statement; their what() is "SQLite error 1: <message>".
//
// Thread safety: values only.
#pragma once

#include <cstdint>
#include <string>

#include "Platform/SqliteError.hpp"

namespace corvane {

using platform::DatabaseError;

// A row whose columns cannot be read into the record asked for: a NULL in a required column,
// a date of no known form, an enumeration text that is none of the raw values.
class DecodingError : public DatabaseError {
  public:
    explicit DecodingError(const std::string& message);
};

// A row that an operation needs is missing. The one error for a missing row, whichever
// operation looked: for an item row the message is "no item <id>".
class RecordNotFoundError : public DatabaseError {
  public:
    RecordNotFoundError(std::string table, std::string key);

    const std::string& table() const noexcept { return table_; }
    const std::string& key() const noexcept { return key_; }

  private:
    std::string table_;
    std::string key_;
};

// A change query's anchor that the journal can no longer answer: pruning removed changes after
// it, or it lies beyond the current anchor (as after the database was recreated). Changes would
// be lost if the query went on, so the caller must enumerate again from scratch.
class ExpiredAnchorError : public DatabaseError {
  public:
    ExpiredAnchorError(std::int64_t anchor, std::int64_t currentAnchor);

    std::int64_t anchor() const noexcept { return anchor_; }
    std::int64_t currentAnchor() const noexcept { return currentAnchor_; }

  private:
    std::int64_t anchor_;
    std::int64_t currentAnchor_;
};

}  // namespace corvane
