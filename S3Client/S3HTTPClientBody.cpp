#include <atomic>
#include <exception>
#include <thread>

#include "Platform/Errors.hpp"
#include "S3Client/S3HTTPClient.hpp"
#include "S3Client/UploadMonitor.hpp"
#include "S3Client/detail/RequestChecks.hpp"

namespace corvane {

platform::HttpReply S3HTTPClient::sendBody(const RequestSpec& requestSpec, std::string_view body,
                                           const std::optional<std::string>& key,
                                           TransferProgress* progress, std::stop_token stop) const {
    // Refuse what makeRequest would refuse before queueing for a slot, not after the wait.
    detail::requireSendable(requestSpec.key, requestSpec.headers);
    const auto bodySize = static_cast<std::int64_t>(body.size());
    return budget().run(bodySize, [&]() -> platform::HttpReply {
        platform::throwIfCancelled(stop);
        // Signed now, with the slot held, so the request goes out with a fresh time.
        platform::HttpRequest request = makeRequest(requestSpec);
        request.body = platform::HttpBody::view(body);

        // The idle time starts when the slot is granted.
        UploadMonitor monitor(progress, seams_.stallTimeout, clock());
        platform::Sleeper& sleeper =
            seams_.sleeper != nullptr ? *seams_.sleeper : platform::Sleeper::real();

        // Transfer (this thread) and watchdog (its own thread) race; the first to finish
        // decides, and stopping `group` ends the other.
        enum Finisher { none = 0, transfer = 1, watchdog = 2 };
        std::atomic<int> first{none};
        std::stop_source group;
        std::stop_callback link(stop, [&] { group.request_stop(); });

        std::exception_ptr watchdogError;
        std::thread watchdogThread([&] {
            try {
                monitor.waitForStall(key, sleeper, seams_.stallPollInterval, group.get_token());
            } catch (...) {
                watchdogError = std::current_exception();
            }
            int expected = none;
            first.compare_exchange_strong(expected, watchdog);
            group.request_stop();
        });

        std::optional<platform::HttpReply> reply;
        std::exception_ptr transferError;
        try {
            reply = platform::fetch(*transferSession_, request, group.get_token(),
                                    [&](std::int64_t sent, std::int64_t expected) {
                                        monitor.recordProgress(sent, expected);
                                    });
        } catch (...) {
            transferError = std::current_exception();
        }
        int expected = none;
        first.compare_exchange_strong(expected, transfer);
        group.request_stop();
        watchdogThread.join();

        if (first.load() == transfer) {
            if (transferError) {
                std::rethrow_exception(transferError);
            }
            if (reply) {
                return std::move(*reply);
            }
        } else if (watchdogError) {
            std::rethrow_exception(watchdogError);
        }
        throw S3Error(0, "NoResponse", "Upload produced no result", key);
    });
}

}  // namespace corvane
