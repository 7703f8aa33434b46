/*
 * Keeps the keys of folder moves left unfinished out of a listing's reconciliation. It tells
 * whether a prefix lies under either end of such a move, gathers the writer's unfinished moves
 * after a listing, and swaps listed entries at either end of a move for the rows the store already
 * holds.
 */
#include "CorvaneProvider/HalfMovedFolders.hpp"

#include <algorithm>

namespace corvane {

bool insideHalfMovedFolder(const std::vector<ItemWriter::UnfinishedMove>& moves,
                           const std::string& prefix) {
    // An empty list of moves gives false.
    return std::any_of(moves.begin(), moves.end(), [&](const ItemWriter::UnfinishedMove& move) {
        return prefix.starts_with(move.from) || prefix.starts_with(move.to);
    });
}

std::vector<ItemWriter::UnfinishedMove> halfMovedAfterListing(
    const ItemWriter* writer, std::vector<ItemWriter::UnfinishedMove> before) {
    // With no writer, the moves known before the listing come back unchanged. The same move may
    // then appear twice.
    if (writer) {
        for (ItemWriter::UnfinishedMove& move : writer->unfinishedFolderMoves()) {
            before.push_back(std::move(move));
        }
    }
    return before;
}

std::vector<RemoteEntry> keepHalfMovedFolders(const std::vector<ItemWriter::UnfinishedMove>& moves,
                                              MetadataStore& store, const std::string& parentId,
                                              std::vector<RemoteEntry> entries) {
    if (moves.empty()) {
        return entries;
    }
    std::vector<std::string> keys;
    for (const ItemWriter::UnfinishedMove& move : moves) {
        keys.push_back(move.from);
        keys.push_back(move.to);
    }
    const auto held = [&](const std::string& key) {
        return std::find(keys.begin(), keys.end(), key) != keys.end();
    };
    // What the listing saw at either end of a move is dropped. Only a row the store holds under
    // this parent is added back, so other keys stay out.
    std::erase_if(entries, [&](const RemoteEntry& entry) { return held(entry.s3Key); });
    // Sorting and removing duplicates adds each key once, even when several moves or both lists
    // name it.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    for (const std::string& key : keys) {
        const std::optional<ItemRecord> row = store.itemByKey(key);
        if (row && row->parentId == parentId) {
            // The row as it stands: the reconciliation finds nothing to change in it.
            entries.push_back(
                RemoteEntry{row->s3Key, row->etag, row->size, row->lastModified, row->isFolder});
        }
    }
    return entries;
}

}  // namespace corvane
