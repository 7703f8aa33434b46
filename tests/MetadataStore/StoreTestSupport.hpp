// Helpers shared by the metadata store tests: a store on a real file in a temporary folder with
// a manual clock, and a raw sqlite3 connection to inspect or tamper with the same file.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "MetadataStore/MetadataStore.hpp"
#include "support/ManualClock.hpp"
#include "support/TempDir.hpp"

namespace corvane {

// Readable failure output for rows.
inline void PrintTo(const ItemRecord& r, std::ostream* os) {
    // gtest finds PrintTo by argument lookup and uses it in failure messages. Dates print as
    // microseconds since 1970, and an absent one prints as none.
    const auto date = [](const std::optional<platform::Date>& d) {
        return d ? std::to_string(d->microsecondsSince1970()) : std::string("none");
    };
    *os << "{id=" << r.id << " parent=" << r.parentId << " name=" << r.filename
        << " key=" << r.s3Key << " etag=" << r.etag << " version=" << r.contentVersion
        << " size=" << r.size << " modified=" << date(r.lastModified) << " folder=" << r.isFolder
        << " seq=" << r.seq << " enumerated=" << date(r.lastEnumerated)
        << " accessed=" << date(r.lastAccessed) << "}";
}

// Prints only the counts and the anchor, not the rows themselves.
inline void PrintTo(const ChangeSet& c, std::ostream* os) {
    *os << "{updated=" << c.updated.size() << " rows, deletedIds=" << c.deletedIds.size()
        << ", anchor=" << c.anchor << "}";
}

}  // namespace corvane

namespace corvane::testing {

// A second connection to a database file, as another process would hold. Rows come back as
// texts, NULL as "<null>".
class RawDb {
  public:
    // Throws if the file cannot be opened. The 5000 ms busy timeout lets reads and edits wait for
    // a lock held by the other connection instead of failing at once with SQLITE_BUSY.
    explicit RawDb(const std::filesystem::path& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
            throw std::runtime_error("cannot open " + path.string());
        }
        sqlite3_busy_timeout(db_, 5000);
    }
    ~RawDb() { sqlite3_close_v2(db_); }
    // Copying is removed so each handle is closed by exactly one destructor.
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    // Runs one or more statements with no result callback. SQLite's message is freed before the
    // throw, and the SQL is added to the thrown text.
    void exec(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            std::string message = error != nullptr ? error : "?";
            sqlite3_free(error);
            throw std::runtime_error(message + " in " + sql);
        }
    }

    // Every column is read as text, so an integer 7 comes back as "7". A NULL column gives a null
    // pointer and becomes "<null>".
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + " in " + sql);
        }
        std::vector<std::vector<std::string>> result;
        int rc;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                const auto* text = sqlite3_column_text(statement, i);
                // The length comes from sqlite3_column_bytes, so text with embedded zero bytes is
                // kept whole.
                row.push_back(text == nullptr ? "<null>"
                                              : std::string(reinterpret_cast<const char*>(text),
                                                            sqlite3_column_bytes(statement, i)));
            }
            result.push_back(std::move(row));
        }
        // The statement is finalized before rc is checked, so it is released on the error path
        // too.
        sqlite3_finalize(statement);
        if (rc != SQLITE_DONE) {
            throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + " in " + sql);
        }
        return result;
    }

    std::string value(const std::string& sql) {
        const auto result = rows(sql);
        return result.empty() || result[0].empty() ? "<none>" : result[0][0];
    }

    std::vector<std::string> column(const std::string& sql) {
        std::vector<std::string> values;
        for (auto& row : rows(sql)) {
            // at(0) throws std::out_of_range for a row with no columns.
            values.push_back(row.at(0));
        }
        return values;
    }

    sqlite3* handle() { return db_; }

  private:
    sqlite3* db_ = nullptr;
};

inline platform::Date dateAt(int year, int month, int day, int hour = 0, int minute = 0,
                             int second = 0, int millisecond = 0) {
    // millisecond is scaled by 1000 for the sub-second field, so 123 becomes 123000. The result is
    // dereferenced, so the date must be valid.
    return *platform::Date::fromCivil({year, month, day, hour, minute, second, millisecond * 1000});
}

inline RemoteEntry fileEntry(std::string key, std::string etag, std::int64_t size = 1,
                             std::optional<platform::Date> lastModified = std::nullopt) {
    return RemoteEntry{std::move(key), std::move(etag), size, lastModified, false};
}

inline RemoteEntry folderEntry(std::string key) {
    // Same shape as fileEntry, but with an empty etag, zero size and the last flag true.
    return RemoteEntry{std::move(key), "", 0, std::nullopt, true};
}

// A store on a fresh file where the extension keeps it, in a temporary shared container, with a
// clock that moves only when told.
class StoreTest : public ::testing::Test {
  protected:
    // A random UUID gives each test its own file. dir_ and clock_ are declared before path_, so
    // they exist when this initializer runs, and the store is built in the body after the wall
    // clock is set.
    StoreTest() : path_(MetadataStore::databasePath(dir_.path(), platform::Uuid::random())) {
        clock_.setWall(dateAt(2024, 3, 5, 7, 8, 9, 123));
        store_ = std::make_unique<MetadataStore>(path_, clock_);
    }

    MetadataStore& store() { return *store_; }
    RawDb& raw() {
        // The connection is opened on first use, after the store has created the file.
        if (!raw_) {
            raw_ = std::make_unique<RawDb>(path_);
        }
        return *raw_;
    }
    std::int64_t journalCount() { return std::stoll(raw().value("SELECT COUNT(*) FROM journal")); }

    // Every row of every table, for "nothing changed" comparisons.
    std::vector<std::vector<std::string>> dump() {
        std::vector<std::vector<std::string>> all;
        for (const char* table :
             {"items", "journal", "pendingOps", "transfers", "stats", "applied_migrations"}) {
            // ORDER BY 1 sorts on the first column so the dump is stable, and each row is prefixed
            // with its table name.
            for (auto& row : raw().rows(std::string("SELECT * FROM ") + table + " ORDER BY 1")) {
                row.insert(row.begin(), table);
                all.push_back(std::move(row));
            }
        }
        // Counters in sqlite_sequence are compared too, so a change that only advanced a counter
        // is caught. With no counters this row reads "<null>".
        all.push_back({"sequence", raw().value("SELECT group_concat(name || seq) FROM "
                                               "sqlite_sequence")});
        return all;
    }

    TempDir dir_;
    ManualClock clock_;
    std::filesystem::path path_;
    // Members are destroyed in reverse order, so both connections close before dir_ is destroyed.
    std::unique_ptr<MetadataStore> store_;
    std::unique_ptr<RawDb> raw_;
};

}  // namespace corvane::testing
