#include "Platform/Errors.hpp"
#include "S3Client/S3HTTPClient.hpp"
#include "S3Client/UploadMonitor.hpp"
#include "S3Client/detail/RequestChecks.hpp"

namespace corvane {

platform::HttpReply S3HTTPClient::sendBodyOnce(const RequestPlan& requestPlan,
                                               std::string_view body,
                                               const std::optional<std::string>& key,
                                               platform::TransferProgress* progress,
                                               std::stop_token stop) const {
    // Refuse what makeRequest would refuse before queueing for a slot, not after the wait.
    detail::requireSendable(requestPlan.key, requestPlan.headers);
    const auto bodySize = static_cast<std::int64_t>(body.size());
    return budget().run(bodySize, [&]() -> platform::HttpReply {
        platform::throwIfCancelled(stop);
        // Signed now, with the slot held, so the request goes out with a fresh time.
        platform::HttpRequest request = makeRequest(requestPlan);
        request.body = platform::HttpBody::view(body);
        if (bodySize > TransferBudget::smallObjectThreshold) {
            request.sendChunkBytes = uploadSendChunk;
        }

        // The idle time starts when the slot is granted. The stall check runs on the
        // transport's own once-a-second call; a stall it throws ends the transfer.
        UploadMonitor monitor(progress, seams_.stallTimeout, clock());
        const platform::HttpTransferObserver observer{
            [&](std::int64_t sent, std::int64_t expected) {
                monitor.recordProgress(sent, expected);
            },
            [&] { monitor.checkStall(key); },
        };
        return platform::fetch(*transferSession_, request, stop, observer);
    });
}

}  // namespace corvane
