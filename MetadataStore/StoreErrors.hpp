// Errors the metadata store raises besides the access layer's DatabaseError and DecodingError.
//
// Thread safety: values only.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "Platform/SqliteError.hpp"

namespace corvane {

using platform::DatabaseError;
using platform::DecodingError;

// An update by primary key found no row.
class RecordNotFoundError : public std::runtime_error {
  public:
    RecordNotFoundError(std::string table, std::string key)
        : std::runtime_error("Key not found in table " + table + ": " + key),
          table_(std::move(table)),
          key_(std::move(key)) {}

    const std::string& table() const noexcept { return table_; }
    const std::string& key() const noexcept { return key_; }

  private:
    std::string table_;
    std::string key_;
};

// A change query's anchor that the journal can no longer answer: pruning removed changes after
// it, or it lies beyond the current anchor (as after the database was recreated). Changes would
// be lost if the query went on, so the caller must enumerate again from scratch.
class ExpiredAnchorError : public std::runtime_error {
  public:
    ExpiredAnchorError(std::int64_t anchor, std::int64_t currentAnchor)
        : std::runtime_error("The sync anchor " + std::to_string(anchor) +
                             " has expired (current anchor " + std::to_string(currentAnchor) +
                             ")."),
          anchor_(anchor),
          currentAnchor_(currentAnchor) {}

    std::int64_t anchor() const noexcept { return anchor_; }
    std::int64_t currentAnchor() const noexcept { return currentAnchor_; }

  private:
    std::int64_t anchor_;
    std::int64_t currentAnchor_;
};

}  // namespace corvane
