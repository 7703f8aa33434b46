// The SQLite access layer on real files: error texts, statements, transactions, migrations.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <iterator>

#include "Platform/SqliteDatabase.hpp"
#include "Platform/SqliteError.hpp"
#include "Platform/SqliteMigrator.hpp"
#include "support/TempDir.hpp"

namespace corvane::platform {
namespace {

using corvane::testing::TempDir;

// Runs the query in a read unit and returns column 0 of the first row. The step result is ignored,
// so the query must yield a row, as COUNT(*) always does.
std::int64_t readNumber(SqliteDatabase& db, const char* sql) {
    return db.read([&](SqliteConnection& c) {
        auto select = c.prepare(sql);
        select.step();
        return select.int64(0);
    });
}

// The expected form is "SQLite error <code>: <message> - while executing `<statement>`". The ":
// <message>" part is dropped when the message is empty, and blanks and semicolons are trimmed from
// both ends of the statement. Extended codes such as 2067 appear whole.
TEST(DatabaseErrorTest, TextFollowsTheFixedForm) {
    struct Case {
        const char* name;
        int code;
        std::string message;
        std::optional<std::string> statement;
        std::string expected;
    };
    const Case cases[] = {
        {"store raised", SQLITE_ERROR, "no item ABC", std::nullopt, "SQLite error 1: no item ABC"},
        {"busy", SQLITE_BUSY, "database is locked", "BEGIN IMMEDIATE",
         "SQLite error 5: database is locked - while executing `BEGIN IMMEDIATE`"},
        {"statement trimmed of blanks and semicolons", SQLITE_CONSTRAINT_UNIQUE,
         "UNIQUE constraint failed: t.k", " \n INSERT INTO t (k) VALUES (?);; \n",
         "SQLite error 2067: UNIQUE constraint failed: t.k - while executing "
         "`INSERT INTO t (k) VALUES (?)`"},
        {"no message", SQLITE_NOTADB, "", "SELECT 1",
         "SQLite error 26 - while executing `SELECT 1`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DatabaseError error(c.code, c.message, c.statement);
        EXPECT_EQ(error.what(), c.expected);
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(error.message(), c.message);
    }
}

// Members are initialised in declaration order, so dir_ exists before path_ is built from it, and
// path_ before db_ opens it. Each test gets a fresh file.
class SqliteDatabaseTest : public ::testing::Test {
  protected:
    SqliteDatabaseTest() : path_(dir_.path() / "test.sqlite"), db_(path_, {}) {
        db_.withConnection([](SqliteConnection& c) {
            // k is UNIQUE so that a second insert of the same key raises a constraint error.
            c.execute("CREATE TABLE t (k TEXT NOT NULL UNIQUE, n INTEGER)");
        });
    }

    std::int64_t count() { return readNumber(db_, "SELECT COUNT(*) FROM t"); }

    TempDir dir_;
    std::filesystem::path path_;
    SqliteDatabase db_;
};

// Only the SQL text with its ? placeholders may appear in the error; the bound key must not leak
// into what().
TEST_F(SqliteDatabaseTest, ConstraintErrorNamesTheStatementButNeverItsArguments) {
    const std::string secretKey = "private/tax-return.pdf";
    db_.write([&](SqliteConnection& c) {
        c.prepare("INSERT INTO t (k, n) VALUES (?, ?)")
            .bindText(1, secretKey)
            .bindInt64(2, 1)
            .run();
    });
    try {
        db_.write([&](SqliteConnection& c) {
            c.prepare("INSERT INTO t (k, n) VALUES (?, ?)")
                .bindText(1, secretKey)
                .bindInt64(2, 2)
                .run();
        });
        FAIL() << "expected a constraint error";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.code(), SQLITE_CONSTRAINT_UNIQUE);
        EXPECT_EQ(std::string(error.what()),
                  "SQLite error 2067: UNIQUE constraint failed: t.k - while executing "
                  "`INSERT INTO t (k, n) VALUES (?, ?)`");
        EXPECT_EQ(std::string(error.what()).find(secretKey), std::string::npos);
    }
}

TEST_F(SqliteDatabaseTest, WriteThatThrowsLeavesNoTrace) {
    // The body throws after inserting. write must roll that insert back and rethrow the same
    // exception type.
    EXPECT_THROW(db_.write([](SqliteConnection& c) {
        c.execute("INSERT INTO t (k) VALUES ('a')");
        throw std::runtime_error("halfway");
    }),
                 std::runtime_error);
    EXPECT_EQ(count(), 0);
    // The connection is usable afterwards: no transaction was left open.
    db_.write([](SqliteConnection& c) { c.execute("INSERT INTO t (k) VALUES ('b')"); });
    EXPECT_EQ(count(), 1);
}

TEST_F(SqliteDatabaseTest, ReadUnitRefusesWrites) {
    try {
        db_.read([](SqliteConnection& c) { c.execute("INSERT INTO t (k) VALUES ('a')"); });
        FAIL() << "a read unit wrote";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.code(), SQLITE_READONLY);
    }
    EXPECT_EQ(count(), 0);
    db_.write([](SqliteConnection& c) { c.execute("INSERT INTO t (k) VALUES ('a')"); });
    EXPECT_EQ(count(), 1);
}

TEST_F(SqliteDatabaseTest, TextOfOtherThanExactlyOneStatementIsRefused) {
    struct Case {
        const char* name;
        std::string sql;
    };
    // SQLite compiles only the first statement of a text: the second insert would be dropped
    // without a word. A text without a statement compiles to nothing at all.
    const Case refused[] = {
        {"two statements", "INSERT INTO t (k) VALUES ('a'); INSERT INTO t (k) VALUES ('b')"},
        {"two without a blank", "INSERT INTO t (k) VALUES ('a');INSERT INTO t (k) VALUES ('b')"},
        {"a statement after a comment", "INSERT INTO t (k) VALUES ('a'); -- x\nDELETE FROM t"},
        {"text after the statement", "INSERT INTO t (k) VALUES ('a'); garbage"},
        {"empty", ""},
        {"blanks", " \n\t "},
        {"comments only", "-- nothing here\n/* nor here */"},
        {"semicolons only", ";;"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        // Both paths, execute and prepare().run(), must refuse each text with SQLITE_MISUSE and
        // name the statement in the message.
        for (const bool viaExecute : {false, true}) {
            try {
                db_.write([&](SqliteConnection& connection) {
                    if (viaExecute) {
                        connection.execute(c.sql);
                    } else {
                        connection.prepare(c.sql).run();
                    }
                });
                ADD_FAILURE() << "ran";
            } catch (const DatabaseError& error) {
                EXPECT_EQ(error.code(), SQLITE_MISUSE);
                EXPECT_NE(std::string(error.what()).find("statement"), std::string::npos)
                    << error.what();
            }
        }
        // No row after each refused text shows that not even the first of two statements ran.
        EXPECT_EQ(count(), 0);
    }

    // One statement with its semicolon, blanks and comments around it is fine.
    const char* accepted[] = {
        "INSERT INTO t (k) VALUES ('a');",
        "  INSERT INTO t (k) VALUES ('b') ; \n -- done\n",
        "/* lead */ INSERT INTO t (k) VALUES ('c') /* tail */;;",
    };
    for (const char* sql : accepted) {
        SCOPED_TRACE(sql);
        EXPECT_NO_THROW(db_.write([&](SqliteConnection& connection) { connection.execute(sql); }));
    }
    // Three accepted texts with distinct keys, so exactly three rows.
    EXPECT_EQ(count(), 3);
}

TEST_F(SqliteDatabaseTest, TextWithNulBytesAndNestedUseOfOneStatement) {
    const std::string key("a\0b", 3);
    db_.write([&](SqliteConnection& c) {
        c.prepare("INSERT INTO t (k, n) VALUES (?, ?)").bindText(1, key).bindInt64(2, 1).run();
        c.prepare("INSERT INTO t (k, n) VALUES (?, ?)").bindText(1, "z").bindInt64(2, 2).run();
    });
    const auto keys = db_.read([](SqliteConnection& c) {
        std::vector<std::string> seen;
        auto outer = c.prepare("SELECT k FROM t ORDER BY n");
        while (outer.step()) {
            // The same SQL while the first copy is still stepping.
            auto inner = c.prepare("SELECT k FROM t ORDER BY n");
            EXPECT_TRUE(inner.step());
            seen.push_back(outer.text(0));
        }
        return seen;
    });
    // Rows come back ordered by n, so the NUL key (n 1) precedes "z" (n 2).
    EXPECT_EQ(keys, (std::vector<std::string>{key, "z"}));
}

TEST(SqliteConnectionTest, FileThatIsNotADatabaseIsRefusedAndLeftUnchanged) {
    TempDir dir;
    const auto path = dir.path() / "notes.sqlite";
    const std::string bytes(4096, 'x');
    std::ofstream(path, std::ios::binary) << bytes;
    SqliteConnection::Options options;
    // The setup would switch to WAL. The test requires the probe query to fail first, so no -wal
    // file appears and the 4096 bytes stay as they were.
    options.setup = [](SqliteConnection& c) { c.execute("PRAGMA journal_mode = WAL"); };
    try {
        SqliteConnection connection(path, options);
        FAIL() << "opened a file that is not a database";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.code(), SQLITE_NOTADB);
        EXPECT_EQ(error.statement(), "SELECT * FROM sqlite_master LIMIT 1");
    }
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "notes.sqlite-wal"));
}

class SqliteMigratorTest : public ::testing::Test {
  protected:
    SqliteMigratorTest() : path_(dir_.path() / "m.sqlite"), db_(path_, {}) {}

    std::vector<std::string> recorded() {
        return db_.read([](SqliteConnection& c) {
            std::vector<std::string> identifiers;
            // rowid order gives the order in which identifiers were recorded.
            auto select = c.prepare("SELECT identifier FROM applied_migrations ORDER BY rowid");
            while (select.step()) {
                identifiers.push_back(select.text(0));
            }
            return identifiers;
        });
    }

    TempDir dir_;
    std::filesystem::path path_;
    SqliteDatabase db_;
};

// b creates its table and then fails. Its unit is rolled back and c never runs, so only a is
// recorded. Once the clash is off, the next run resumes at b.
TEST_F(SqliteMigratorTest, FailureRollsBackThatMigrationAndStopsUntilTheNextRun) {
    bool clash = true;
    SqliteMigrator migrator;
    migrator.registerMigration("a", [](SqliteConnection& c) { c.execute("CREATE TABLE a (x)"); });
    migrator.registerMigration("b", [&](SqliteConnection& c) {
        c.execute("CREATE TABLE b (x)");
        if (clash) {
            c.execute("CREATE TABLE a (x)");  // fails: already there
        }
    });
    migrator.registerMigration("c", [](SqliteConnection& c) { c.execute("CREATE TABLE c (x)"); });

    EXPECT_THROW(migrator.migrate(db_), DatabaseError);
    EXPECT_EQ(recorded(), (std::vector<std::string>{"a"}));
    EXPECT_EQ(readNumber(db_, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('b', 'c')"), 0);

    clash = false;
    migrator.migrate(db_);
    EXPECT_EQ(recorded(), (std::vector<std::string>{"a", "b", "c"}));
    // Up to date: nothing runs again (a second CREATE TABLE would throw).
    migrator.migrate(db_);
}

// The result "second", "first" shows that a migration's own record is written after its body. It
// also shows the identifiers are checked again before each migration runs.
TEST_F(SqliteMigratorTest, IdentifierRecordedByAnotherConnectionMeanwhileIsSkipped) {
    // The first migration records the second one's identifier, as another process applying
    // it between our first read and our write lock would. Running the second one again would
    // fail, since its table already exists.
    SqliteMigrator migrator;
    migrator.registerMigration("first", [](SqliteConnection& c) {
        c.execute("CREATE TABLE second (x)");
        c.execute("INSERT INTO applied_migrations (identifier) VALUES ('second')");
    });
    migrator.registerMigration("second",
                               [](SqliteConnection& c) { c.execute("CREATE TABLE second (x)"); });
    migrator.migrate(db_);
    EXPECT_EQ(recorded(), (std::vector<std::string>{"second", "first"}));
}

TEST_F(SqliteMigratorTest, UnknownIdentifiersAreIgnored) {
    // The table is made beforehand with the shape the migrator reads, holding an identifier no
    // migration registers.
    db_.withConnection([](SqliteConnection& c) {
        c.execute("CREATE TABLE applied_migrations (identifier TEXT NOT NULL PRIMARY KEY)");
        c.execute("INSERT INTO applied_migrations VALUES ('v99-future')");
    });
    SqliteMigrator migrator;
    migrator.registerMigration("a", [](SqliteConnection& c) { c.execute("CREATE TABLE a (x)"); });
    migrator.migrate(db_);
    // The unknown identifier is kept, and registered migrations still run after it.
    EXPECT_EQ(recorded(), (std::vector<std::string>{"v99-future", "a"}));
}

}  // namespace
}  // namespace corvane::platform
