// Transfer rows shown by the application, the stats the two processes exchange, and trimming.
#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_set>

#include "MetadataStore/DateText.hpp"
#include "MetadataStore/MetadataStore.hpp"
#include "MetadataStore/detail/RowMapping.hpp"

namespace corvane {
namespace {

// This error text is given in memory to an active row that went stale, as recentTransfers returns
// it. It is never written back.
constexpr const char* kInterrupted = "Interrupted";

// These are zero-based indexes in transferColumns() order. Binds add one for SQLite's 1-based
// placeholders.
enum Column : int {
    kId,
    kFilename,
    kDirection,
    kBytesDone,
    kBytesTotal,
    kState,
    kError,
    kStartedAt,
    kUpdatedAt,
};

const detail::ColumnList& transferColumns() {
    static const detail::ColumnList columns(
        TransferRecord::databaseTableName,
        {"id", "filename", "direction", "bytesDone", "bytesTotal", "state", "error", "startedAt",
         "updatedAt"});
    return columns;
}

// Only error may be NULL. A NULL in any other column, or an unknown direction or state text,
// throws DecodingError.
TransferRecord readTransfer(const platform::SqliteStatement& statement) {
    const detail::RowReader row(statement, transferColumns());
    TransferRecord record;
    record.id = row.text(kId);
    record.filename = row.text(kFilename);
    record.direction = TransferRecord::directionFromRaw(row.text(kDirection));
    record.bytesDone = row.int64(kBytesDone);
    record.bytesTotal = row.int64(kBytesTotal);
    record.state = TransferRecord::stateFromRaw(row.text(kState));
    record.error = row.optionalText(kError);
    record.startedAt = row.date(kStartedAt);
    record.updatedAt = row.date(kUpdatedAt);
    return record;
}

// Canonically equivalent spellings (precomposed or combining accents) compare equal once
// composed. Text that is not valid UTF-8 is compared as it is.
std::string canonicalName(const std::string& name) {
    // utf8proc_map allocates the composed buffer, and it is freed once copied. A negative length
    // is an error code, as for invalid UTF-8, and then the name is returned unchanged. STABLE with
    // COMPOSE maps "e" plus a combining acute accent and a precomposed "é" to the same single code
    // point.
    utf8proc_uint8_t* composed = nullptr;
    const utf8proc_ssize_t length =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(name.data()),
                     static_cast<utf8proc_ssize_t>(name.size()), &composed,
                     static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    if (length < 0) {
        return name;
    }
    std::string result(reinterpret_cast<const char*>(composed), static_cast<size_t>(length));
    std::free(composed);
    return result;
}

// now − then in microseconds, saturated instead of wrapping around for dates far apart.
std::int64_t microsBetween(std::int64_t now, std::int64_t then) {
    // Overflow can only happen when now and then have opposite signs. If then is negative, the
    // true difference is a huge positive number, so it saturates to max; otherwise it saturates to
    // min. For example, now 0 and then INT64_MIN gives max.
    std::int64_t difference;
    if (__builtin_sub_overflow(now, then, &difference)) {
        return then < 0 ? std::numeric_limits<std::int64_t>::max()
                        : std::numeric_limits<std::int64_t>::min();
    }
    return difference;
}

// Ages are compared with the windows in floating point, so a window of any size, an infinite
// one included, means what it says instead of overflowing a conversion to microseconds.
bool olderThan(std::int64_t ageMicros, double seconds) {
    // For example, an age of 90,000,000 µs against a 60 s window compares 9e7 > 6e7, so the row is
    // older. An infinite window gives infinity, and nothing is ever older than it.
    return static_cast<double>(ageMicros) > seconds * 1e6;
}

// The bound is inclusive: an age exactly at the edge of the window still counts as within it.
bool notOlderThan(std::int64_t ageMicros, double seconds) {
    return static_cast<double>(ageMicros) <= seconds * 1e6;
}

}  // namespace

// updatedAt is always stamped from the store's clock, so the caller's value is ignored. On a clash
// of id, every other column is replaced, startedAt included.
void MetadataStore::upsertTransfer(const TransferRecord& record) {
    TransferRecord copy = record;
    copy.updatedAt = clock_.wallNow();
    db_.write([&](platform::SqliteConnection& db) {
        auto upsert = db.prepare(transferColumns().upsert());
        upsert.bindText(kId + 1, copy.id)
            .bindText(kFilename + 1, copy.filename)
            .bindText(kDirection + 1, TransferRecord::rawValue(copy.direction))
            .bindInt64(kBytesDone + 1, copy.bytesDone)
            .bindInt64(kBytesTotal + 1, copy.bytesTotal)
            .bindText(kState + 1, TransferRecord::rawValue(copy.state))
            .bindText(kError + 1, copy.error)
            .bindText(kStartedAt + 1, formatDateText(copy.startedAt))
            .bindText(kUpdatedAt + 1, formatDateText(copy.updatedAt));
        upsert.run();
    });
}

// Only an active row gets progress. A finished row or an unknown id is left untouched, with no
// error. The timestamp is taken before the write begins.
void MetadataStore::updateTransferProgress(std::string_view id, std::int64_t bytesDone) {
    const std::string now = nowText();
    db_.write([&](platform::SqliteConnection& db) {
        auto update = db.prepare(
            "UPDATE transfers SET bytesDone = ?, updatedAt = ? WHERE id = ? AND state = 'active'");
        update.bindInt64(1, bytesDone).bindText(2, now).bindText(3, id);
        update.run();
    });
}

// An error given marks the row failed with that text. None marks it done and writes NULL to error.
// There is no state filter, so a row that has already finished is overwritten too.
void MetadataStore::finishTransfer(std::string_view id, std::int64_t bytesDone,
                                   std::optional<std::string> error) {
    const std::string now = nowText();
    const auto state = error ? TransferRecord::State::failed : TransferRecord::State::done;
    db_.write([&](platform::SqliteConnection& db) {
        auto update = db.prepare(
            "UPDATE transfers SET state = ?, bytesDone = ?, error = ?, updatedAt = ?\n"
            "WHERE id = ?");
        update.bindText(1, TransferRecord::rawValue(state))
            .bindInt64(2, bytesDone)
            .bindText(3, error)
            .bindText(4, now)
            .bindText(5, id);
        update.run();
    });
}

// Works in memory on the newest rows by updatedAt. A stale active row is reported as failed
// "Interrupted" without being stored. Rows are reduced to one per canonical filename, and kept if
// active or within the window for done or failed. Then the active rows are placed first, newest
// first, and the list is cut to limit; a limit of 0 returns nothing.
std::vector<TransferRecord> MetadataStore::recentTransfers(std::size_t limit, double staleAfter,
                                                           double showDoneFor, double showFailedFor,
                                                           platform::Date now) {
    std::vector<TransferRecord> fetched = db_.read([](platform::SqliteConnection& db) {
        // The 200-row cap applies whatever limit is. A name whose newest row falls outside these
        // 200 rows is not considered at all.
        auto select = db.prepare(transferColumns().select("ORDER BY updatedAt DESC LIMIT 200"));
        return detail::readRows(select, readTransfer);
    });

    const std::int64_t nowMicros = now.microsecondsSince1970();
    std::unordered_set<std::string> seenNames;
    std::vector<TransferRecord> shown;
    for (TransferRecord& row : fetched) {
        // updatedAt < now − staleAfter, and age ≤ window below, with the age in microseconds.
        const std::int64_t age = microsBetween(nowMicros, row.updatedAt.microsecondsSince1970());
        // For example, with staleAfter 60, an active row last updated 90 s ago becomes failed. It
        // is then kept or dropped by showFailedFor, measured against the same age.
        if (row.state == TransferRecord::State::active && olderThan(age, staleAfter)) {
            row.state = TransferRecord::State::failed;
            row.error = kInterrupted;
        }
        // Only the newest row of a name counts, whether or not it is shown.
        if (!seenNames.insert(canonicalName(row.filename)).second) {
            continue;
        }
        // An active row is always kept, however old, unless it was just turned failed above.
        const bool keep =
            row.state == TransferRecord::State::active ||
            (row.state == TransferRecord::State::done && notOlderThan(age, showDoneFor)) ||
            (row.state == TransferRecord::State::failed && notOlderThan(age, showFailedFor));
        if (keep) {
            shown.push_back(std::move(row));
        }
    }
    // A stable sort, so rows that compare equal keep their fetched order.
    std::stable_sort(shown.begin(), shown.end(),
                     [](const TransferRecord& a, const TransferRecord& b) {
                         const bool aActive = a.state == TransferRecord::State::active;
                         const bool bActive = b.state == TransferRecord::State::active;
                         if (aActive != bActive) {
                             return aActive;
                         }
                         return a.updatedAt > b.updatedAt;
                     });
    // The cut comes after sorting, so active rows are kept ahead of finished ones.
    if (shown.size() > limit) {
        shown.resize(limit);
    }
    return shown;
}

// An unknown id deletes nothing and raises no error.
void MetadataStore::removeTransfer(std::string_view id) {
    db_.write([&](platform::SqliteConnection& db) {
        auto remove = db.prepare("DELETE FROM transfers WHERE id = ?");
        remove.bindText(1, id);
        remove.run();
    });
}

// The complement of dropUnfinishedTransfers. Together, the two remove every row.
void MetadataStore::clearFinishedTransfers() {
    db_.write([](platform::SqliteConnection& db) {
        db.execute("DELETE FROM transfers WHERE state != 'active'");
    });
}

void MetadataStore::dropUnfinishedTransfers() {
    db_.write([](platform::SqliteConnection& db) {
        db.execute("DELETE FROM transfers WHERE state = 'active'");
    });
}

// Both deletions run in one write call. The transfer cut-offs are fixed: one day for finished rows
// and one hour for active ones.
void MetadataStore::pruneTransfersAndJournal(std::int64_t keepJournalRows) {
    db_.write([&](platform::SqliteConnection& db) {
        // Stored dates begin with datetime()'s fields in the same layout, so text order is time
        // order here.
        db.execute(
            "DELETE FROM transfers\n"
            "WHERE (state != 'active' AND updatedAt < datetime('now', '-1 day'))\n"
            "   OR (state = 'active' AND updatedAt < datetime('now', '-1 hour'))");
        // Keeps seq values from MAX − keep upward. For example, with MAX 1000 and keep 100, rows
        // below 900 are deleted and 101 rows remain. An empty journal makes MAX 0, so only
        // negative seqs below −keep would go.
        auto journal = db.prepare(
            "DELETE FROM journal WHERE seq < (SELECT COALESCE(MAX(seq),0) FROM journal) - ?");
        journal.bindInt64(1, keepJournalRows);
        journal.run();
    });
}

// Inserts the key or overwrites its value, and stamps updatedAt with the time taken before the
// write.
void MetadataStore::setStat(std::string_view key, std::string_view value) {
    const std::string now = nowText();
    db_.write([&](platform::SqliteConnection& db) {
        auto upsert = db.prepare(
            "INSERT INTO stats (key, value, updatedAt) VALUES (?, ?, ?) ON CONFLICT(key) DO "
            "UPDATE SET value = excluded.value, updatedAt = excluded.updatedAt");
        upsert.bindText(1, key).bindText(2, value).bindText(3, now);
        upsert.run();
    });
}

// A missing key returns no value. Only the first row is read, and key is the conflict target of
// setStat.
std::optional<std::string> MetadataStore::stat(std::string_view key) {
    return db_.read([&](platform::SqliteConnection& db) -> std::optional<std::string> {
        auto select = db.prepare("SELECT value FROM stats WHERE key = ?");
        select.bindText(1, key);
        if (!select.step()) {
            return std::nullopt;
        }
        return select.text(0);
    });
}

}  // namespace corvane
