// Follows a ListObjectsV2 listing through its continuation tokens, within one set of bounds that
// every listing of more than one page goes through: the folder listing, the change poll, the
// folder move and the deletion of a folder (the last two with no entry or page bound). A server
// that never stops handing out tokens, or that hands out the same one again, would otherwise keep a
// caller listing (and holding the pages) for ever.
//
// Thread safety: a free function over a thread-safe client; each call keeps its own state.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>

#include "S3Client/S3HTTPClient.hpp"
#include "S3Client/S3Results.hpp"

namespace corvane {

struct S3ListingBounds {
    // Keys asked for per page.
    static constexpr std::int64_t defaultPageKeys = 1000;
    // Entries (objects and common prefixes together) of one listing. Enough for a folder of a
    // million entries; a folder listing holds its entries in memory, so this is what caps that
    // memory (a few hundred MB at worst).
    static constexpr std::int64_t defaultMaxEntries = 1'000'000;
    // Pages of one listing: room for servers that send far fewer keys per page than asked for,
    // while a server sending empty pages still runs out within minutes.
    static constexpr std::int64_t defaultMaxPages = 10'000;

    std::int64_t pageKeys = defaultPageKeys;
    std::int64_t maxEntries = defaultMaxEntries;
    std::int64_t maxPages = defaultMaxPages;

    // For a walk that handles each page and keeps none (a folder move or deletion): the entry
    // and page bounds guard what a listing holds, and such a walk must reach the end, or it
    // leaves the tree split. Only a repeated token and cancellation stop it.
    static S3ListingBounds walk(std::int64_t pageKeys = defaultPageKeys) {
        return {pageKeys, std::numeric_limits<std::int64_t>::max(),
                std::numeric_limits<std::int64_t>::max()};
    }
};

// Sends one page request (`send`) and answers its page; a caller may wrap it, to try a passing
// failure again, for one.
using PageRequest = std::function<S3ListResult(const std::function<S3ListResult()>& send)>;

// Lists everything below `prefix` (with `delimiter` when given), handing each page to `onPage`
// in order, until a page carries no continuation token. The token alone decides whether more
// follows, never the truncation flag.
//
// Throws: what listObjects or `onPage` throws; CancellationError when `stop` is triggered
// between two pages; S3Error(200, "MalformedListResult", ...) without calling `onPage` for the
// offending page when a continuation token comes back a second time in the same listing, or
// when the listing goes past `bounds.maxPages` pages or `bounds.maxEntries` entries.
void listEveryPage(const S3HTTPClient& client, const std::string& prefix,
                   const std::optional<std::string>& delimiter, std::stop_token stop,
                   const std::function<void(const S3ListResult&)>& onPage,
                   const S3ListingBounds& bounds = {}, const PageRequest& request = {});

}  // namespace corvane
