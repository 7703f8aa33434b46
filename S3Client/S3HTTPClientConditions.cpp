// Write conditions and servers that do not support them: the fallback every request with a
// condition passes through, and the probe of whether a creation's If-None-Match is honoured.
#include <algorithm>

#include "Platform/Errors.hpp"
#include "S3Client/S3HTTPClient.hpp"
#include "S3Client/SigV4Signer.hpp"
#include "S3Client/detail/Text.hpp"
#include "S3Client/detail/WriteConditions.hpp"

namespace corvane {
namespace {

// Any 2xx status counts as success, both for probe replies and for the HEAD looks.
bool succeeded(const platform::HttpReply& reply) {
    return reply.response.status >= 200 && reply.response.status <= 299;
}

// Gives the plural noun each write kind takes in the log lines, such as "copies". The final return
// covers a value outside the four cases the switch names.
const char* writeName(S3HTTPClient::ConditionalWrite write) {
    switch (write) {
        case S3HTTPClient::ConditionalWrite::put:
            return "uploads";
        case S3HTTPClient::ConditionalWrite::completion:
            return "multipart completions";
        case S3HTTPClient::ConditionalWrite::copy:
            return "copies";
        case S3HTTPClient::ConditionalWrite::deletion:
            return "removals";
    }
    return "writes";
}

}  // namespace

// A request that is not a recognised write kind, or that carries no write condition, goes out once
// unchanged. Otherwise sendConditional drives the tries. sendWith rebuilds and re-signs the
// request with a given set of conditions. look signs a HEAD on the same URL to read the object's
// current ETag.
platform::HttpReply S3HTTPClient::send(const platform::HttpRequest& request,
                                       std::stop_token stop) const {
    // A copy is also a PUT, so the copy-source header is what tells it apart from an upload.
    const auto write = detail::conditionalWriteOf(request.method, request.url.query.value_or(""),
                                                  request.headers.contains("x-amz-copy-source"));
    if (!write || !detail::carriesWriteCondition(request.headers)) {
        return sendOnce(request, stop);
    }
    const auto sendWith = [&](const RequestHeaders& conditions) {
        platform::HttpRequest formed = request;
        detail::removeWriteConditions(formed.headers);
        for (const auto& [name, value] : conditions) {
            formed.headers.set(name, value);
        }
        // Signed again: every header present is signed, so the old signature goes first.
        formed.headers.remove("Authorization");
        // The new signature reuses the payload hash the request already declared, or the unsigned
        // marker if it declared none, so the body is not hashed again.
        const std::string payloadHash = request.headers.get("x-amz-content-sha256")
                                            .value_or(std::string(sigv4::unsignedPayload));
        signer_.sign(formed, payloadHash, clock().wallNow());
        return sendOnce(formed, stop);
    };
    const auto look = [&] {
        platform::HttpRequest head;
        head.method = "HEAD";
        head.url = request.url;
        // The HEAD targets the object itself, so a query such as a multipart completion's does not
        // go along.
        head.url.query.reset();
        head.timeout = requestIdleTimeout;
        signer_.sign(head, sigv4::emptyPayloadHash, clock().wallNow());
        return lookedETag(head, stop);
    };
    return sendConditional(*write, detail::writeConditionsOf(request.headers), sendWith, look);
}

// Works like send, but on a RequestPlan that is signed later, inside sendBodyOnce. The write kind
// is judged from the query names alone: a plan query of uploadId and partNumber becomes
// "uploadId=&partNumber=", with every value left empty.
platform::HttpReply S3HTTPClient::sendBody(const RequestPlan& requestPlan, std::string_view body,
                                           const std::optional<std::string>& key,
                                           platform::TransferProgress* progress,
                                           std::stop_token stop) const {
    std::string query;
    for (const QueryItem& item : requestPlan.query) {
        query += (query.empty() ? "" : "&") + item.name + "=";
    }
    // The plan's headers are compared ignoring case, since a copy source may be named in any case
    // there.
    const bool namesCopySource =
        std::any_of(requestPlan.headers.begin(), requestPlan.headers.end(), [](const auto& field) {
            return platform::equalsIgnoringCase(field.first, "x-amz-copy-source");
        });
    const auto write = detail::conditionalWriteOf(requestPlan.method, query, namesCopySource);
    if (!write || !detail::carriesWriteCondition(requestPlan.headers)) {
        return sendBodyOnce(requestPlan, body, key, progress, stop);
    }
    // Nothing is signed here: sendBodyOnce calls makeRequest, which signs once the transfer slot
    // is held.
    const auto sendWith = [&](const RequestHeaders& conditions) {
        RequestPlan formed = requestPlan;
        detail::removeWriteConditions(formed.headers);
        // insert does not overwrite existing names, which is why the old conditions are removed
        // first.
        formed.headers.insert(conditions.begin(), conditions.end());
        return sendBodyOnce(formed, body, key, progress, stop);
    };
    const auto look = [&] {
        return lookedETag(makeRequest("HEAD", requestPlan.key, {}, {}, sigv4::emptyPayloadHash),
                          stop);
    };
    return sendConditional(*write, detail::writeConditionsOf(requestPlan.headers), sendWith, look);
}

// Sends with the conditions in the form this client has learnt for the write kind, then adapts to
// the reply. A refusal drops the conditions. A 412 whose object still holds the asked-for ETag
// first tries a bare ETag, then no If-Match at all. Anything else ends the loop. What is learnt
// lives in atomics shared by every caller of this client.
platform::HttpReply S3HTTPClient::sendConditional(ConditionalWrite write,
                                                  const RequestHeaders& conditions,
                                                  const ConditionalTry& send,
                                                  const LookAtKey& look) const {
    const auto ifNoneMatch = conditions.find("If-None-Match");
    const auto ifMatch = conditions.find("If-Match");
    const std::optional<std::string> etag =
        ifMatch == conditions.end() ? std::nullopt
                                    : std::optional(detail::stripQuotes(ifMatch->second));
    // A local copy, so this call can step from sent to sentBare to dropped without publishing a
    // guess before a reply proves it.
    ConditionUse ifMatchUse = useOf(write, ConditionHeader::ifMatch).load();
    // If-None-Match use is read again on each rebuild, because dropCondition inside the loop may
    // have changed it.
    const auto formed = [&] {
        RequestHeaders headers;
        if (ifNoneMatch != conditions.end() &&
            useOf(write, ConditionHeader::ifNoneMatch).load() != ConditionUse::dropped) {
            headers.insert(*ifNoneMatch);
        }
        if (etag && ifMatchUse != ConditionUse::dropped) {
            headers["If-Match"] =
                ifMatchUse == ConditionUse::sentBare ? *etag : "\"" + *etag + "\"";
        }
        return headers;
    };
    // At most: the form as learnt, bare, without; and once more without after a refusal.
    constexpr int mostTries = 4;
    RequestHeaders sent = formed();
    platform::HttpReply reply = send(sent);
    // The loop stops once an unconditional form has been sent, since nothing is left to drop.
    // Trace: quoted If-Match gets 412 and the look matches, so bare is next. Bare gets 412 and
    // matches again, so it is dropped and logged, and the third send goes without a condition.
    // That reply is returned.
    for (int tries = 1; tries < mostTries && !sent.empty(); ++tries) {
        const int status = reply.response.status;
        // Every condition that was just sent is dropped for this write kind on all threads, not
        // only for this call.
        if (detail::refusesWriteCondition(status, reply.body)) {
            for (const auto& [name, value] : sent) {
                dropCondition(
                    write,
                    name == "If-Match" ? ConditionHeader::ifMatch : ConditionHeader::ifNoneMatch,
                    status, "refuses");
            }
            ifMatchUse = ConditionUse::dropped;
        } else if (status == 412 && sent.contains("If-Match") && look() == etag) {
            // The object holds the very version the write asked for: the server misread the
            // condition. The same version also makes the write without it as safe as the
            // caller's own look.
            if (ifMatchUse == ConditionUse::sent) {
                // The first misread keeps If-Match but sends the ETag without quotes. Only a
                // second misread gives the header up.
                ifMatchUse = ConditionUse::sentBare;
            } else {
                ifMatchUse = ConditionUse::dropped;
                dropCondition(write, ConditionHeader::ifMatch, status, "misreads");
            }
        } else {
            // Any other status returns as it is, including a 412 whose look shows a different
            // version. A success with the bare form publishes sentBare for the write kind. The
            // compare-exchange changes only a slot still at sent, so it never undoes a concurrent
            // drop, and only one thread logs.
            if (status >= 200 && status <= 299 && ifMatchUse == ConditionUse::sentBare &&
                sent.contains("If-Match")) {
                ConditionUse learnt = ConditionUse::sent;
                if (useOf(write, ConditionHeader::ifMatch)
                        .compare_exchange_strong(learnt, ConditionUse::sentBare)) {
                    log_.info(
                        "the server compares If-Match on %{public}s only with a bare ETag: "
                        "sent so from now on",
                        writeName(write));
                }
            }
            return reply;
        }
        sent = formed();
        reply = send(sent);
    }
    return reply;
}

// Any non-2xx reply to the HEAD, a missing object among them, gives nullopt.
std::optional<std::string> S3HTTPClient::lookedETag(const platform::HttpRequest& head,
                                                    std::stop_token stop) const {
    const platform::HttpReply reply = sendOnce(head, std::move(stop));
    if (!succeeded(reply)) {
        return std::nullopt;
    }
    return detail::stripQuotes(reply.response.headers.get("ETag").value_or(""));
}

// A flat array holding two slots per write kind, indexed as the write's value times two plus the
// header's value.
std::atomic<S3HTTPClient::ConditionUse>& S3HTTPClient::useOf(ConditionalWrite write,
                                                             ConditionHeader condition) const {
    return conditionUses_[static_cast<std::size_t>(write) * 2 +
                          static_cast<std::size_t>(condition)];
}

S3HTTPClient::ConditionUse S3HTTPClient::conditionUse(ConditionalWrite write,
                                                      ConditionHeader condition) const {
    return useOf(write, condition).load();
}

// exchange returns the previous value, so only the first drop of a slot is logged, even when
// threads race.
void S3HTTPClient::dropCondition(ConditionalWrite write, ConditionHeader condition, int status,
                                 const char* why) const {
    if (useOf(write, condition).exchange(ConditionUse::dropped) != ConditionUse::dropped) {
        log_.notice(
            "the server %{public}s %{public}s on %{public}s (HTTP %d): these go "
            "without it, after a look at the object",
            why, condition == ConditionHeader::ifMatch ? "If-Match" : "If-None-Match",
            writeName(write), status);
    }
}

S3HTTPClient::CreateCheck S3HTTPClient::createCheck() const {
    // A dropped If-None-Match on uploads overrides whatever the probe stored.
    if (conditionUse(ConditionalWrite::put, ConditionHeader::ifNoneMatch) ==
        ConditionUse::dropped) {
        return CreateCheck::refused;
    }
    return createCheck_.load();
}

S3HTTPClient::CreateCheck S3HTTPClient::probeCreateCheck(const std::string& probeKey,
                                                         std::stop_token stop) const {
    // try_to_lock means callers that lose the race do not wait; they get the current answer, which
    // may still be unknown.
    std::unique_lock lock(probeMutex_, std::try_to_lock);
    if (!lock.owns_lock() || createCheck() != CreateCheck::unknown) {
        return createCheck();
    }
    // Sent as they are: the fallback would write the probe unconditionally and prove nothing.
    const auto put = [&](std::string_view body) {
        // If-None-Match: * asks the server to create the key only if it is absent. The payload
        // hash is computed from the body itself.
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
            // Cancellation still propagates; any other failure of the clean-up is swallowed so it
            // cannot spoil the probe's result.
            throw;
        } catch (...) {
            // No reader shows the key; the next process's probe removes it.
        }
    };
    // The first creates the key (or meets one an interrupted probe left); the second meets it.
    const platform::HttpReply first = put("probe");
    int lastStatus = first.response.status;
    // A refusal on the first put settles the answer at once.
    if (detail::refusesWriteCondition(first.response.status, first.body)) {
        dropCondition(ConditionalWrite::put, ConditionHeader::ifNoneMatch, first.response.status,
                      "refuses");
        return CreateCheck::refused;
    }
    CreateCheck learnt = CreateCheck::unclear;
    // Only a created key, or a 412 from one already there, makes the second put a real test; any
    // other status leaves the answer unclear.
    if (succeeded(first) || first.response.status == 412) {
        const platform::HttpReply second = put("probe again");
        lastStatus = second.response.status;
        // The key now exists, so a 412 shows the condition was checked, and a 2xx shows the put
        // overwrote the key anyway.
        if (second.response.status == 412) {
            learnt = CreateCheck::honoured;
        } else if (succeeded(second)) {
            learnt = CreateCheck::ignored;
        } else if (detail::refusesWriteCondition(second.response.status, second.body)) {
            dropCondition(ConditionalWrite::put, ConditionHeader::ifNoneMatch,
                          second.response.status, "refuses");
            learnt = CreateCheck::refused;
        }
    }
    removeProbe();
    // A busy or failing server may answer the next probe; one that keeps failing it (or
    // refuses the key) is not asked again, so that every creation does not pay a probe.
    const bool passing = lastStatus >= 500 || lastStatus == 429 || lastStatus == 408;
    // While fewer than probeAttempts probes have failed this way, nothing is stored and unknown is
    // returned, so a later caller probes again.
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
    // Read back through createCheck, so a refusal recorded by dropCondition wins over the stored
    // value.
    return createCheck();
}

}  // namespace corvane
