/*
 * Walks a ListObjectsV2 listing one page at a time. Each round sends one request, through the
 * caller's wrapper when one is given. It then counts the page against the bounds and checks its
 * continuation token against the hashes of tokens already seen. Only after both checks pass does
 * it hand the page to onPage. Any breach goes through refuse, which throws a malformedListResult
 * S3Error with status 200.
 */
#include "S3Client/S3ListingPages.hpp"

#include <unordered_set>

#include "Platform/Clock.hpp"
#include "S3Client/S3Error.hpp"

namespace corvane {
namespace {

[[noreturn]] void refuse(const std::string& message) {
    throw S3Error(200, S3ClientFailure::malformedListResult, message, std::nullopt);
}

}  // namespace

void listEveryPage(const S3HTTPClient& client, const std::string& prefix,
                   const std::optional<std::string>& delimiter, std::stop_token stop,
                   const std::function<void(const S3ListResult&)>& onPage,
                   const S3ListingBounds& bounds, const PageRequest& request) {
    // Hashes rather than the tokens: a token is as long as the server likes, and a listing may
    // have thousands. A false match would need a 64-bit collision.
    std::unordered_set<std::size_t> seenTokens;
    std::optional<std::string> token;
    std::int64_t entries = 0;
    // Pages are counted from 1, so with maxPages 10'000 the 10'001st page is refused after it
    // arrives, before onPage sees it.
    for (std::int64_t pages = 1;; ++pages) {
        const auto send = [&] {
            return client.listObjects(prefix, delimiter, token, bounds.pageKeys, stop);
        };
        // send captures token by reference, so a retrying wrapper resends the same continuation
        // token on every try.
        const S3ListResult page = request ? request(send) : send();
        entries += static_cast<std::int64_t>(page.objects.size() + page.commonPrefixes.size());
        if (pages > bounds.maxPages || entries > bounds.maxEntries) {
            refuse("The listing goes past " + std::to_string(bounds.maxPages) + " pages or " +
                   std::to_string(bounds.maxEntries) + " entries");
        }
        if (page.nextContinuationToken &&
            !seenTokens.insert(std::hash<std::string>{}(*page.nextContinuationToken)).second) {
            refuse("The listing repeats a continuation token");
        }
        onPage(page);
        if (!page.nextContinuationToken) {
            return;
        }
        // This check runs only when another page follows, so a listing that just ended is
        // delivered whole even if stop fired meanwhile.
        platform::throwIfCancelled(stop);
        token = page.nextContinuationToken;
    }
}

}  // namespace corvane
