// Write conditions and servers that do not support them: the fallback every request with a
// condition passes through, and the probe of whether a creation's If-None-Match is honoured.
#include "Platform/Errors.hpp"
#include "S3Client/S3HTTPClient.hpp"
#include "S3Client/SigV4Signer.hpp"
#include "S3Client/detail/WriteConditions.hpp"

namespace corvane {
namespace {

bool succeeded(const platform::HttpReply& reply) {
    return reply.response.status >= 200 && reply.response.status <= 299;
}

}  // namespace

platform::HttpReply S3HTTPClient::send(const platform::HttpRequest& request,
                                       std::stop_token stop) const {
    if (!detail::carriesWriteCondition(request.headers)) {
        return sendOnce(request, stop);
    }
    if (conditionsRefused_.load()) {
        return sendOnce(withoutWriteConditions(request), stop);
    }
    platform::HttpReply reply = sendOnce(request, stop);
    if (!detail::refusesWriteCondition(reply.response.status, reply.body)) {
        return reply;
    }
    noteConditionsRefused(reply.response.status);
    return sendOnce(withoutWriteConditions(request), stop);
}

platform::HttpReply S3HTTPClient::sendBody(const RequestPlan& requestPlan, std::string_view body,
                                           const std::optional<std::string>& key,
                                           platform::TransferProgress* progress,
                                           std::stop_token stop) const {
    if (!detail::carriesWriteCondition(requestPlan.headers)) {
        return sendBodyOnce(requestPlan, body, key, progress, stop);
    }
    RequestPlan unconditioned = requestPlan;
    detail::removeWriteConditions(unconditioned.headers);
    if (conditionsRefused_.load()) {
        return sendBodyOnce(unconditioned, body, key, progress, stop);
    }
    platform::HttpReply reply = sendBodyOnce(requestPlan, body, key, progress, stop);
    if (!detail::refusesWriteCondition(reply.response.status, reply.body)) {
        return reply;
    }
    noteConditionsRefused(reply.response.status);
    return sendBodyOnce(unconditioned, body, key, progress, stop);
}

platform::HttpRequest S3HTTPClient::withoutWriteConditions(
    const platform::HttpRequest& request) const {
    platform::HttpRequest stripped = request;
    detail::removeWriteConditions(stripped.headers);
    // Signed again: the signature covered the removed headers. Every header present is signed,
    // so the old signature goes first.
    stripped.headers.remove("Authorization");
    const std::string payloadHash =
        request.headers.get("x-amz-content-sha256").value_or(std::string(sigv4::unsignedPayload));
    signer_.sign(stripped, payloadHash, clock().wallNow());
    return stripped;
}

void S3HTTPClient::noteConditionsRefused(int status) const {
    if (!conditionsRefused_.exchange(true)) {
        log_.notice(
            "the server refuses conditional writes (HTTP %d): writes go without their "
            "conditions, after a look at the object",
            status);
    }
}

S3HTTPClient::CreateCheck S3HTTPClient::createCheck() const {
    if (conditionsRefused_.load()) {
        return CreateCheck::refused;
    }
    return createCheck_.load();
}

S3HTTPClient::CreateCheck S3HTTPClient::probeCreateCheck(const std::string& probeKey,
                                                         std::stop_token stop) const {
    std::unique_lock lock(probeMutex_, std::try_to_lock);
    if (!lock.owns_lock() || createCheck() != CreateCheck::unknown) {
        return createCheck();
    }
    // Sent as they are: the fallback would write the probe unconditionally and prove nothing.
    const auto put = [&](std::string_view body) {
        const RequestPlan plan{
            "PUT", probeKey, {}, {{"If-None-Match", "*"}}, sigv4::hexSHA256(body)};
        return sendBodyOnce(plan, body, probeKey, nullptr, stop);
    };
    const auto removeProbe = [&] {
        try {
            const platform::HttpRequest request =
                makeRequest("DELETE", probeKey, {}, {}, sigv4::emptyPayloadHash);
            (void)sendOnce(request, stop);
        } catch (const platform::CancellationError&) {
            throw;
        } catch (...) {
            // No reader shows the key; the next process's probe removes it.
        }
    };
    // The first creates the key (or meets one an interrupted probe left); the second meets it.
    const platform::HttpReply first = put("probe");
    int lastStatus = first.response.status;
    if (detail::refusesWriteCondition(first.response.status, first.body)) {
        noteConditionsRefused(first.response.status);
        return CreateCheck::refused;
    }
    CreateCheck learnt = CreateCheck::unclear;
    if (succeeded(first) || first.response.status == 412) {
        const platform::HttpReply second = put("probe again");
        lastStatus = second.response.status;
        if (second.response.status == 412) {
            learnt = CreateCheck::honoured;
        } else if (succeeded(second)) {
            learnt = CreateCheck::ignored;
        } else if (detail::refusesWriteCondition(second.response.status, second.body)) {
            noteConditionsRefused(second.response.status);
            learnt = CreateCheck::refused;
        }
    }
    removeProbe();
    // A busy or failing server may answer the next probe; one that keeps failing it (or
    // refuses the key) is not asked again, so that every creation does not pay a probe.
    const bool passing = lastStatus >= 500 || lastStatus == 429 || lastStatus == 408;
    if (learnt == CreateCheck::unclear && passing && ++probesFailed_ < probeAttempts) {
        log_.info("probe of conditional creations failed (HTTP %d); asked again later", lastStatus);
        return CreateCheck::unknown;
    }
    createCheck_.store(learnt);
    log_.info("conditional creations on this server: %{public}s (HTTP %d)",
              learnt == CreateCheck::honoured  ? "honoured"
              : learnt == CreateCheck::ignored ? "ignored"
              : learnt == CreateCheck::refused ? "refused"
                                               : "unclear",
              lastStatus);
    return createCheck();
}

}  // namespace corvane
