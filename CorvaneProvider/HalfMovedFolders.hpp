// What a listing of the bucket may fold into the database while folder moves of an earlier
// process stand unfinished (ItemWriter::unfinishedFolderMoves). Their objects lie under both
// keys, so a listing of either tells nothing about where the folder is: left to the bucket, it
// brings the old name back under a new identifier and empties the moved folder, until a later
// start finishes the move. Their rows keep the place the move gave them instead.
//
// Thread safety: free functions; the store is thread-safe.
#pragma once

#include <string>
#include <vector>

#include "CorvaneProvider/ItemWriter.hpp"
#include "MetadataStore/MetadataStore.hpp"

namespace corvane {

// Whether the folder at `prefix` is, or lies inside, either key of an unfinished move: its
// listing would show a tree split in two, and its rows stay as they are.
bool insideHalfMovedFolder(const std::vector<ItemWriter::UnfinishedMove>& moves,
                           const std::string& prefix);

// `before`, read before a listing went out, with the moves `writer` (may be null) names now that
// its answer came: a folder move begun while the listing was on the wire showed it a tree split
// in two as well.
std::vector<ItemWriter::UnfinishedMove> halfMovedAfterListing(
    const ItemWriter* writer, std::vector<ItemWriter::UnfinishedMove> before);

// `entries`, listed below the folder `parentId`, with every entry under a key of an unfinished
// move replaced by the row the folder holds under that key, if any: the folder keeps what it
// shows there, whatever the bucket holds. Throws what the store throws.
std::vector<RemoteEntry> keepHalfMovedFolders(const std::vector<ItemWriter::UnfinishedMove>& moves,
                                              MetadataStore& store, const std::string& parentId,
                                              std::vector<RemoteEntry> entries);

}  // namespace corvane
