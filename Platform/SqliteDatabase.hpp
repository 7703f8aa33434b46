// A serialised SQLite connection: one connection per store, every use of it under one mutex, in
// one of two forms. A read unit runs its work in one deferred transaction with writes refused,
// so it sees one snapshot. A write runs its work in one transaction begun IMMEDIATE, committed
// when the work returns and rolled back when it throws (the error reaches the caller unchanged).
//
// IMMEDIATE, not DEFERRED: a deferred transaction that reads first holds a snapshot, and when
// another process commits before its first write, that write fails at once with "database is
// locked" without waiting through the busy timeout. Taking the write lock at BEGIN makes the
// writer wait for the other one instead, and then read what it committed.
//
// Thread safety: all members may be called from any thread; calls run one at a time. Work must
// not call back into the same database (the mutex is not re-entrant).
#pragma once

#include <filesystem>
#include <mutex>
#include <type_traits>
#include <utility>

#include "Platform/SqliteConnection.hpp"

namespace corvane::platform {

// One write transaction on a connection: BEGIN IMMEDIATE at construction; commit() ends it, and
// destruction before commit() rolls it back. Used by SqliteDatabase::write and by migrations,
// which manage their own transactions.
class SqliteTransaction {
  public:
    explicit SqliteTransaction(SqliteConnection& connection);
    // Rolls back when still open; a second error from ROLLBACK is dropped so that the one that
    // ended the work is what the caller sees.
    ~SqliteTransaction();
    SqliteTransaction(const SqliteTransaction&) = delete;
    SqliteTransaction& operator=(const SqliteTransaction&) = delete;

    // COMMIT; when it fails, the transaction is rolled back and the COMMIT's error thrown.
    void commit();

  private:
    SqliteConnection& connection_;
    bool open_ = true;
};

class SqliteDatabase {
  public:
    // Opens the connection; see SqliteConnection for the setup order. Throws DatabaseError.
    SqliteDatabase(const std::filesystem::path& path, const SqliteConnection::Options& options)
        : connection_(path, options) {}

    template <class Work>
    auto read(Work&& work) -> std::invoke_result_t<Work&, SqliteConnection&> {
        return runInside<ReadUnit>(work);
    }

    template <class Work>
    auto write(Work&& work) -> std::invoke_result_t<Work&, SqliteConnection&> {
        return runInside<SqliteTransaction>(work);
    }

    // Runs `work` outside any transaction; the work manages transactions itself (migrations).
    template <class Work>
    auto withConnection(Work&& work) -> std::invoke_result_t<Work&, SqliteConnection&> {
        std::lock_guard lock(mutex_);
        return work(connection_);
    }

  private:
    // BEGIN DEFERRED with writes refused; ends with COMMIT, or ROLLBACK when the work throws.
    class ReadUnit {
      public:
        explicit ReadUnit(SqliteConnection& connection);
        ~ReadUnit();
        void commit();

      private:
        SqliteConnection& connection_;
        bool open_ = true;
    };

    // Runs `work` in a unit of type `Unit` (ReadUnit or SqliteTransaction), committed when the
    // work returns; the unit's destructor rolls back when it throws.
    template <class Unit, class Work>
    auto runInside(Work& work) -> std::invoke_result_t<Work&, SqliteConnection&> {
        std::lock_guard lock(mutex_);
        Unit unit(connection_);
        if constexpr (std::is_void_v<std::invoke_result_t<Work&, SqliteConnection&>>) {
            work(connection_);
            unit.commit();
        } else {
            auto result = work(connection_);
            unit.commit();
            return result;
        }
    }

    std::mutex mutex_;
    SqliteConnection connection_;  // guarded by mutex_
};

}  // namespace corvane::platform
