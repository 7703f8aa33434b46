// Transfer rows shown by the application, the stats the two processes exchange, and trimming.
#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_set>

#include "MetadataStore/DateText.hpp"
#include "MetadataStore/MetadataStore.hpp"

namespace corvane {
namespace {

constexpr const char* kInterrupted = "Interrupted";

TransferRecord readTransfer(const platform::SqliteStatement& row) {
    for (int column : {0, 1, 2, 3, 4, 5, 7, 8}) {
        if (row.isNull(column)) {
            throw DecodingError("a required column of table transfers is NULL");
        }
    }
    TransferRecord record;
    record.id = row.text(0);
    record.filename = row.text(1);
    record.direction = TransferRecord::directionFromRaw(row.text(2));
    record.bytesDone = row.int64(3);
    record.bytesTotal = row.int64(4);
    record.state = TransferRecord::stateFromRaw(row.text(5));
    if (!row.isNull(6)) {
        record.error = row.text(6);
    }
    record.startedAt = *readDateColumn(row, 7);
    record.updatedAt = *readDateColumn(row, 8);
    return record;
}

// Canonically equivalent spellings (precomposed or combining accents) compare equal once
// composed. Text that is not valid UTF-8 is compared as it is.
std::string canonicalName(const std::string& name) {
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
    return static_cast<double>(ageMicros) > seconds * 1e6;
}

bool notOlderThan(std::int64_t ageMicros, double seconds) {
    return static_cast<double>(ageMicros) <= seconds * 1e6;
}

}  // namespace

void MetadataStore::upsertTransfer(const TransferRecord& record) {
    TransferRecord copy = record;
    copy.updatedAt = clock_.wallNow();
    db_.write([&](platform::SqliteConnection& db) {
        auto update = db.prepare(
            "UPDATE transfers SET filename = ?, direction = ?, bytesDone = ?, bytesTotal = ?, "
            "state = ?, error = ?, startedAt = ?, updatedAt = ? WHERE id = ?");
        update.bindText(1, copy.filename)
            .bindText(2, TransferRecord::rawValue(copy.direction))
            .bindInt64(3, copy.bytesDone)
            .bindInt64(4, copy.bytesTotal)
            .bindText(5, TransferRecord::rawValue(copy.state))
            .bindText(6, copy.error)
            .bindText(7, formatDateText(copy.startedAt))
            .bindText(8, formatDateText(copy.updatedAt))
            .bindText(9, copy.id);
        update.run();
        if (db.changes() != 0) {
            return;
        }
        auto insert = db.prepare(
            "INSERT INTO transfers (id, filename, direction, bytesDone, bytesTotal, state, error, "
            "startedAt, updatedAt) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
        insert.bindText(1, copy.id)
            .bindText(2, copy.filename)
            .bindText(3, TransferRecord::rawValue(copy.direction))
            .bindInt64(4, copy.bytesDone)
            .bindInt64(5, copy.bytesTotal)
            .bindText(6, TransferRecord::rawValue(copy.state))
            .bindText(7, copy.error)
            .bindText(8, formatDateText(copy.startedAt))
            .bindText(9, formatDateText(copy.updatedAt));
        insert.run();
    });
}

void MetadataStore::updateTransferProgress(std::string_view id, std::int64_t bytesDone) {
    const std::string now = nowText();
    db_.write([&](platform::SqliteConnection& db) {
        auto update = db.prepare(
            "UPDATE transfers SET bytesDone = ?, updatedAt = ? WHERE id = ? AND state = 'active'");
        update.bindInt64(1, bytesDone).bindText(2, now).bindText(3, id);
        update.run();
    });
}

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

std::vector<TransferRecord> MetadataStore::recentTransfers(std::size_t limit, double staleAfter,
                                                           double showDoneFor, double showFailedFor,
                                                           platform::Date now) {
    std::vector<TransferRecord> fetched = db_.read([](platform::SqliteConnection& db) {
        auto select = db.prepare(
            "SELECT id, filename, direction, bytesDone, bytesTotal, state, error, startedAt, "
            "updatedAt FROM transfers ORDER BY updatedAt DESC LIMIT 200");
        std::vector<TransferRecord> rows;
        while (select.step()) {
            rows.push_back(readTransfer(select));
        }
        return rows;
    });

    const std::int64_t nowMicros = now.microsecondsSince1970();
    std::unordered_set<std::string> seenNames;
    std::vector<TransferRecord> shown;
    for (TransferRecord& row : fetched) {
        // updatedAt < now − staleAfter, and age ≤ window below, with the age in microseconds.
        const std::int64_t age = microsBetween(nowMicros, row.updatedAt.microsecondsSince1970());
        if (row.state == TransferRecord::State::active && olderThan(age, staleAfter)) {
            row.state = TransferRecord::State::failed;
            row.error = kInterrupted;
        }
        // Only the newest row of a name counts, whether or not it is shown.
        if (!seenNames.insert(canonicalName(row.filename)).second) {
            continue;
        }
        const bool keep =
            row.state == TransferRecord::State::active ||
            (row.state == TransferRecord::State::done && notOlderThan(age, showDoneFor)) ||
            (row.state == TransferRecord::State::failed && notOlderThan(age, showFailedFor));
        if (keep) {
            shown.push_back(std::move(row));
        }
    }
    std::stable_sort(shown.begin(), shown.end(),
                     [](const TransferRecord& a, const TransferRecord& b) {
                         const bool aActive = a.state == TransferRecord::State::active;
                         const bool bActive = b.state == TransferRecord::State::active;
                         if (aActive != bActive) {
                             return aActive;
                         }
                         return a.updatedAt > b.updatedAt;
                     });
    if (shown.size() > limit) {
        shown.resize(limit);
    }
    return shown;
}

void MetadataStore::clearFinishedTransfers() {
    db_.write([](platform::SqliteConnection& db) {
        db.execute("DELETE FROM transfers WHERE state != 'active'");
    });
}

void MetadataStore::pruneTransfers(std::int64_t keepJournalRows) {
    db_.write([&](platform::SqliteConnection& db) {
        // Stored dates begin with datetime()'s fields in the same layout, so text order is time
        // order here.
        db.execute(
            "DELETE FROM transfers\n"
            "WHERE (state != 'active' AND updatedAt < datetime('now', '-1 day'))\n"
            "   OR (state = 'active' AND updatedAt < datetime('now', '-1 hour'))");
        auto journal = db.prepare(
            "DELETE FROM journal WHERE seq < (SELECT COALESCE(MAX(seq),0) FROM journal) - ?");
        journal.bindInt64(1, keepJournalRows);
        journal.run();
    });
}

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
