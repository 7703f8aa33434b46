// Write conditions against servers that refuse them (501, or 400 naming the condition), and the
// probe that learns whether a creation's If-None-Match is honoured, on the scripted fault
// server: what is sent, what is sent again, and what the client remembers.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Logger.hpp"
#include "S3Client/S3HTTPClient.hpp"
#include "support/FaultServer.hpp"

namespace corvane {
namespace {

using testing::CapturedRequest;
using testing::FaultReply;
using testing::FaultServer;
using CreateCheck = S3HTTPClient::CreateCheck;
using Write = S3HTTPClient::ConditionalWrite;
using Condition = S3HTTPClient::ConditionHeader;
using Use = S3HTTPClient::ConditionUse;

}  // namespace

// gtest finds this overload by argument-dependent lookup, because it sits in the namespace that
// encloses S3HTTPClient. A failed EXPECT_EQ on a CreateCheck then prints a word instead of a
// number.
void PrintTo(S3HTTPClient::CreateCheck check, std::ostream* out) {
    // The enum value indexes this array directly. CreateCheck must therefore keep exactly these
    // five values, numbered from zero in this order.
    constexpr const char* names[] = {"unknown", "honoured", "ignored", "refused", "unclear"};
    *out << names[static_cast<int>(check)];
}

namespace {

// A request counts as conditional when it carries If-Match or If-None-Match with any value.
// Copy-source conditions such as x-amz-copy-source-if-match do not count, so a copy that only
// names its source version is still "plain" here.
bool conditional(const CapturedRequest& request) {
    return request.header("If-Match") || request.header("If-None-Match");
}

class WriteConditionsTest : public ::testing::Test {
  protected:
    // The transfer budget, with its limit of 4, reaches every client through the seams. Clients
    // made inside a test body are destroyed before these fixture members are.
    WriteConditionsTest() { seams.budget = budget.get(); }

    std::unique_ptr<S3HTTPClient> client() {
        // Each call builds a fresh client, so nothing an earlier client learnt about refused
        // conditions carries over. Every client targets bucket "bkt" on the fault server.
        return std::make_unique<S3HTTPClient>(server.endpoint(), "us-east-1", "bkt", "AK", "SK",
                                              true, nullptr, seams);
    }

    // The requests so far, each as "METHOD conditional|plain".
    std::vector<std::string> sent() const {
        // The server keeps every request since it started, in arrival order. Callers therefore
        // slice from a count they took before their own writes.
        std::vector<std::string> lines;
        for (const CapturedRequest& request : server.requests()) {
            lines.push_back(request.method + (conditional(request) ? " conditional" : " plain"));
        }
        return lines;
    }

    // Counts notice-level records containing "the server refuses ". The tests expect exactly one
    // such notice per client, even when the same write is repeated.
    std::size_t refusalNotices(const platform::ScopedLogCapture& capture) const {
        std::size_t count = 0;
        for (const auto& record : capture.records()) {
            if (record.level == platform::LogLevel::notice &&
                record.message.find("the server refuses ") != std::string::npos) {
                ++count;
            }
        }
        return count;
    }

    // One server serves every iteration of a test, and its handler is replaced each time. Its
    // request log keeps growing across iterations.
    FaultServer server;
    std::unique_ptr<TransferBudget> budget = TransferBudget::withLimit(4);
    S3ClientSeams seams;
};

// Every operation that can carry a condition, each writing once.
struct ConditionalWrite {
    // Shown in SCOPED_TRACE so that a failure names the write.
    const char* name;
    // The HTTP method the server sees, used to build the expected lines of sent().
    const char* method;
    // Together with condition, this is the pair that conditionUse and conditionOf are keyed on.
    Write kind;
    Condition condition;
    // Performs exactly one write of this kind on the given client.
    std::function<void(S3HTTPClient&)> write;
};

// Seven writes cover every pairing of write kind and condition. Each pair occurs once, so a loop
// that skips one pair skips exactly one entry. Going by the pairing below, `absent` ({true,
// nullopt}) goes with If-None-Match and `holds` ({false, "e1"}) with If-Match.
std::vector<ConditionalWrite> conditionalWrites() {
    const WriteCondition absent{true, std::nullopt};
    const WriteCondition holds{false, "e1"};
    return {
        {"create by PUT", "PUT", Write::put, Condition::ifNoneMatch,
         [=](S3HTTPClient& c) {
             c.putObject("k", "bytes", std::nullopt, {}, nullptr, {}, absent);
         }},
        {"save by PUT", "PUT", Write::put, Condition::ifMatch,
         [=](S3HTTPClient& c) { c.putObject("k", "bytes", std::nullopt, {}, nullptr, {}, holds); }},
        {"delete", "DELETE", Write::deletion, Condition::ifMatch,
         [=](S3HTTPClient& c) { c.deleteObject("k", {}, holds); }},
        {"complete parts", "POST", Write::completion, Condition::ifNoneMatch,
         [=](S3HTTPClient& c) {
             // Completes upload "U" from a single part: number 1 with ETag "p1".
             c.completeMultipartUpload("k", "U", {{1, "p1"}}, {}, absent);
         }},
        {"complete parts over a version", "POST", Write::completion, Condition::ifMatch,
         [=](S3HTTPClient& c) {
             c.completeMultipartUpload("k", "U", {{1, "p1"}}, {}, holds);
         }},
        {"copy to a new name", "PUT", Write::copy, Condition::ifNoneMatch,
         [=](S3HTTPClient& c) {
             // Copies "src" onto "k", keeping the source's metadata and content type.
             c.copyObject("src", "k", std::nullopt, std::nullopt, {}, absent);
         }},
        {"copy over a version", "PUT", Write::copy, Condition::ifMatch,
         [=](S3HTTPClient& c) { c.copyObject("src", "k", std::nullopt, std::nullopt, {}, holds); }},
    };
}

// Which kind of write a request is and which condition it carries, as the server sees it.
std::optional<std::pair<Write, Condition>> conditionOf(const CapturedRequest& request) {
    // A plain request yields nothing. A handler comparing the result with a pair can therefore
    // never match one.
    if (!conditional(request)) {
        return std::nullopt;
    }
    // If both headers are present, If-Match decides the condition.
    const Condition condition =
        request.header("If-Match") ? Condition::ifMatch : Condition::ifNoneMatch;
    // The method decides first, and only PUT is split further. Any POST counts as a completion,
    // and a PUT without x-amz-copy-source counts as a plain put.
    if (request.method == "DELETE") {
        return std::pair{Write::deletion, condition};
    }
    if (request.method == "POST") {
        return std::pair{Write::completion, condition};
    }
    if (request.header("x-amz-copy-source")) {
        return std::pair{Write::copy, condition};
    }
    return std::pair{Write::put, condition};
}

// Gives each kind of write a reply shaped like its own success: an ETag inside the completion XML,
// 204 for a delete, a CopyObjectResult for a copy, or an ETag header for a plain PUT.
FaultReply success(const CapturedRequest& request) {
    if (request.method == "POST") {
        return FaultReply::respond(200,
                                   "<CompleteMultipartUploadResult><ETag>\"whole\"</ETag>"
                                   "</CompleteMultipartUploadResult>");
    }
    if (request.method == "DELETE") {
        return FaultReply::respond(204);
    }
    if (request.header("x-amz-copy-source")) {
        return FaultReply::respond(200, "<CopyObjectResult><ETag>\"e2\"</ETag></CopyObjectResult>");
    }
    return FaultReply::respond(200, "", {{"ETag", "\"e2\""}});
}

// An error document that names the refused header in an element of its own, with a message
// that names no header at all.
FaultReply namingElement(int status, const std::string& code, const std::string& element,
                         const std::string& header) {
    // The message mentions no header. Only the element, ArgumentName or Header, can tell the
    // client which condition was refused.
    return FaultReply::respond(status,
                               "<Error><Code>" + code +
                                   "</Code><Message>A header you provided implies functionality "
                                   "that is not implemented</Message><" +
                                   element + ">" + header + "</" + element +
                                   "><RequestId>R</RequestId></Error>",
                               {{"Content-Type", "application/xml"}});
}

// A server without conditional writes: the write goes through without its condition, the
// refusal is paid by the first request only, and it is noted once.
TEST_F(WriteConditionsTest, ARefusedConditionIsDroppedOnceAndForTheClientsLife) {
    // Covers a 501, plus 400s whose message or a dedicated element points at a condition. The last
    // entry writes the header in lower case, so the client must match header names without regard
    // to case.
    const std::vector<std::pair<const char*, FaultReply>> refusals{
        {"501", FaultReply::errorDocument(501, "NotImplemented",
                                          "A header you provided implies functionality that is "
                                          "not implemented")},
        {"400 naming the header",
         FaultReply::errorDocument(400, "InvalidArgument", "If-None-Match is not supported")},
        {"400 naming the condition",
         FaultReply::errorDocument(400, "InvalidRequest", "Conditional writes are not allowed")},
        {"400 naming If-Match in its ArgumentName",
         namingElement(400, "InvalidArgument", "ArgumentName", "If-Match")},
        {"400 naming If-None-Match in its Header",
         namingElement(400, "NotImplemented", "Header", "If-None-Match")},
        {"400 naming if-match in its Header",
         namingElement(400, "NotImplemented", "Header", "if-match")},
    };
    // Six refusals times seven writes gives 42 runs. Each run has its own client and log capture,
    // but all share the server.
    for (const auto& [refusalName, refusal] : refusals) {
        for (const ConditionalWrite& write : conditionalWrites()) {
            SCOPED_TRACE(std::string(refusalName) + ", " + write.name);
            // The init-capture copies the reply into the handler. Conditional requests get the
            // refusal and plain ones succeed, so a resend without the condition goes through.
            server.setHandler([&, reply = refusal](const CapturedRequest& request) {
                return conditional(request) ? reply : success(request);
            });
            const platform::ScopedLogCapture capture;
            auto c = client();
            const std::size_t before = server.requestCount();
            // The write must succeed even though its first request was refused: the client resends
            // it without the condition.
            ASSERT_NO_THROW(write.write(*c));
            // The dropped condition is remembered after one refusal, before any second write.
            EXPECT_EQ(c->conditionUse(write.kind, write.condition), Use::dropped);
            // The second write must go out plain straight away, with no new refusal to pay for.
            ASSERT_NO_THROW(write.write(*c));
            const std::vector<std::string> all = sent();
            const std::vector<std::string> these(all.begin() + static_cast<long>(before),
                                                 all.end());
            const std::string m = write.method;
            // Exactly three requests are expected: the refused conditional request, its plain
            // resend, and the second write's single plain request.
            EXPECT_EQ(these,
                      (std::vector<std::string>{m + " conditional", m + " plain", m + " plain"}));
            EXPECT_EQ(refusalNotices(capture), 1u);
        }
    }
}

// A server may check one condition and refuse another, or refuse a condition on one kind of
// write only (S3 refused If-Match on PUT, then on DELETE, long after it checked If-None-Match):
// a refusal drops that condition of that kind of write alone, and a creation still sends
// If-None-Match after a conditional removal was refused.
TEST_F(WriteConditionsTest, ARefusalIsRememberedForItsKindOfWriteAndConditionAlone) {
    // Each of the seven writes takes a turn as the refused one. The other six must still carry
    // their conditions on that same client.
    for (const ConditionalWrite& refused : conditionalWrites()) {
        SCOPED_TRACE(std::string("refused: ") + refused.name);
        const std::pair<Write, Condition> refusedKind{refused.kind, refused.condition};
        server.setHandler([&](const CapturedRequest& request) {
            // Only requests whose kind and condition both match get the 501. A plain request gives
            // nullopt, which never equals a pair.
            if (conditionOf(request) == refusedKind) {
                return FaultReply::errorDocument(501, "NotImplemented", "no");
            }
            return success(request);
        });
        auto c = client();
        ASSERT_NO_THROW(refused.write(*c));
        EXPECT_EQ(c->conditionUse(refused.kind, refused.condition), Use::dropped);
        for (const ConditionalWrite& other : conditionalWrites()) {
            // Each pair occurs once in the table, so only the refused entry itself is skipped.
            if (other.kind == refused.kind && other.condition == refused.condition) {
                continue;
            }
            SCOPED_TRACE(other.name);
            const std::size_t before = server.requestCount();
            ASSERT_NO_THROW(other.write(*c));
            const std::vector<std::string> all = sent();
            // Exactly one conditional request is expected, with no plain resend, because this pair
            // was never refused.
            EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
                      std::vector<std::string>{std::string(other.method) + " conditional"});
            EXPECT_EQ(c->conditionUse(other.kind, other.condition), Use::sent);
        }
        // Only a refused If-None-Match on a plain PUT marks the creation check as refused. A
        // refused If-None-Match on a completion or a copy must leave it unrefused.
        const bool creationRefused =
            refused.kind == Write::put && refused.condition == Condition::ifNoneMatch;
        EXPECT_EQ(c->createCheck() == CreateCheck::refused, creationRefused);
    }
}

// What is not a refusal of the condition stays the failure it is, sent once, and teaches the
// client nothing.
TEST_F(WriteConditionsTest, OtherFailuresOfAConditionalWriteAreNotRefusals) {
    // None of these counts as refusing the condition: a 412, 400s about other things (a copy
    // source's if-match header included), a Header element naming Transfer-Encoding, and a 500.
    const std::vector<std::pair<const char*, FaultReply>> failures{
        {"412", FaultReply::errorDocument(412, "PreconditionFailed", "At least one failed")},
        {"400 about something else",
         FaultReply::errorDocument(400, "InvalidArgument", "Invalid canned ACL")},
        {"400 about a copy source's condition",
         FaultReply::errorDocument(400, "InvalidArgument",
                                   "x-amz-copy-source-if-match is malformed")},
        {"400 whose ArgumentName is a copy source's condition",
         namingElement(400, "InvalidArgument", "ArgumentName", "x-amz-copy-source-if-match")},
        {"400 whose Header names another header",
         namingElement(400, "NotImplemented", "Header", "Transfer-Encoding")},
        {"500", FaultReply::errorDocument(500, "InternalError", "try again")},
    };
    for (const auto& [name, failure] : failures) {
        SCOPED_TRACE(name);
        // Every request gets the failure, conditional or not. A plain resend would fail too and
        // would show up in the request count.
        server.setHandler([reply = failure](const CapturedRequest&) { return reply; });
        auto c = client();
        const std::size_t before = server.requestCount();
        EXPECT_THROW(c->putObject("k", "b", std::nullopt, {}, nullptr, {}, {true, std::nullopt}),
                     S3Error);
        // putObject sends exactly once here, even for the 500: the call itself has no resend and
        // no retry.
        EXPECT_EQ(server.requestCount(), before + 1);
        // The client still reports the condition as sent, so it has learnt nothing.
        EXPECT_EQ(c->conditionUse(Write::put, Condition::ifNoneMatch), Use::sent);
    }
    // A 501 to a write without a condition has nothing to drop.
    server.setHandler([](const CapturedRequest&) {
        // With no condition on the write, the 501 stays an error and the condition's state is
        // untouched.
        return FaultReply::errorDocument(501, "NotImplemented", "no");
    });
    auto c = client();
    const std::size_t before = server.requestCount();
    // This shorter call passes no write condition.
    EXPECT_THROW(c->putObject("k", "b", std::nullopt, {}, nullptr), S3Error);
    EXPECT_EQ(server.requestCount(), before + 1);
    EXPECT_EQ(c->conditionUse(Write::put, Condition::ifNoneMatch), Use::sent);
}

// A bucket of one server behaviour for If-None-Match: * on PUT.
class ScriptedBucket {
  public:
    // honours answers 412 when If-None-Match meets an existing key. ignores stores regardless of
    // the header. refuses answers 501 to If-None-Match. fails answers 500 to everything.
    // refusesTheKey answers 400 KeyTooLongError to everything.
    enum class Behaviour { honours, ignores, refuses, fails, refusesTheKey };
    // The first `busyWrites` writes are answered 503.
    ScriptedBucket(Behaviour behaviour, int busyWrites)
        : behaviour_(behaviour), busyWrites_(busyWrites) {}

    FaultReply answer(const CapturedRequest& request) {
        // answer, seed and objectCount share this mutex. The test thread can then read objectCount
        // while the server calls answer.
        std::lock_guard lock(mutex_);
        // Objects are keyed by request path, e.g. "/bkt/probe", which is why seed is given the
        // full path.
        const std::string key = request.path();
        // fails and refusesTheKey are checked before the busy counter, so busyWrites only affects
        // the other three behaviours.
        if (behaviour_ == Behaviour::fails) {
            return FaultReply::errorDocument(500, "InternalError", "no");
        }
        if (behaviour_ == Behaviour::refusesTheKey) {
            return FaultReply::errorDocument(400, "KeyTooLongError", "Your key is too long");
        }
        // Only PUTs use up the busy count. A DELETE during the busy phase is handled normally.
        if (request.method == "PUT" && busyWrites_ > 0) {
            --busyWrites_;
            return FaultReply::errorDocument(503, "SlowDown", "Please reduce your request rate");
        }
        if (request.method == "PUT") {
            if (request.header("If-None-Match")) {
                if (behaviour_ == Behaviour::refuses) {
                    return FaultReply::errorDocument(501, "NotImplemented", "no");
                }
                // A first create on a free key succeeds, and a second create of the same key gets
                // 412. That 412 is what the probe takes as "honoured".
                if (behaviour_ == Behaviour::honours && objects_.count(key) > 0) {
                    return FaultReply::errorDocument(412, "PreconditionFailed", "no");
                }
            }
            // Stores the body for ignores, for honours on a free key, and for any PUT without
            // If-None-Match.
            objects_[key] = request.body;
            return FaultReply::respond(200, "", {{"ETag", "\"e\""}});
        }
        if (request.method == "DELETE") {
            objects_.erase(key);
            return FaultReply::respond(204);
        }
        // Any other method, such as GET, HEAD or POST, gets a bare 400.
        return FaultReply::respond(400);
    }

    void seed(const std::string& path) {
        std::lock_guard lock(mutex_);
        // Stands for an object that an interrupted probe left at this path.
        objects_[path] = "left";
    }

    std::size_t objectCount() const {
        std::lock_guard lock(mutex_);
        return objects_.size();
    }

  private:
    const Behaviour behaviour_;
    mutable std::mutex mutex_;
    int busyWrites_;
    std::map<std::string, std::string> objects_;
};

// The probe learns each behaviour, leaves nothing behind, and is not repeated once it knows;
// only a 412 to a write onto a taken name counts as honoured. One an interrupted probe left
// behind is met and removed. A server that is busy is asked again on a later call, one that
// keeps failing the probe only a few times.
TEST_F(WriteConditionsTest, TheProbeLearnsWhatTheServerDoesAndLeavesNothing) {
    using Behaviour = ScriptedBucket::Behaviour;
    const struct {
        const char* name;
        Behaviour behaviour;
        // The number of leading PUTs answered 503.
        int busyWrites;
        // Whether an object already sits at the probe's path before the first call.
        bool leftover;
        // The result that the final probe call must return.
        CreateCheck learnt;
        int probes;  // calls until it is known
    } cases[] = {
        {"honours", Behaviour::honours, 0, false, CreateCheck::honoured, 1},
        {"honours, after an interrupted probe", Behaviour::honours, 0, true, CreateCheck::honoured,
         1},
        {"honours, busy at first", Behaviour::honours, 1, false, CreateCheck::honoured, 2},
        {"ignores", Behaviour::ignores, 0, false, CreateCheck::ignored, 1},
        {"refuses", Behaviour::refuses, 0, false, CreateCheck::refused, 1},
        {"refuses the key", Behaviour::refusesTheKey, 0, false, CreateCheck::unclear, 1},
        {"fails", Behaviour::fails, 0, false, CreateCheck::unclear, S3HTTPClient::probeAttempts},
    };
    // Every case gets a fresh bucket and a fresh client. Only the server and its request log are
    // shared.
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        ScriptedBucket bucket(each.behaviour, each.busyWrites);
        if (each.leftover) {
            bucket.seed("/bkt/probe");
        }
        server.setHandler([&](const CapturedRequest& request) { return bucket.answer(request); });
        auto c = client();
        EXPECT_EQ(c->createCheck(), CreateCheck::unknown);
        // All calls before the last must report unknown. Example: "honours, busy at first" has
        // probes 2, so the call hit by the 503 reports unknown and the next one reports honoured.
        // For "fails", the first probeAttempts − 1 calls report unknown and the last reports
        // unclear.
        for (int call = 1; call < each.probes; ++call) {
            EXPECT_EQ(c->probeCreateCheck("probe"), CreateCheck::unknown);
        }
        EXPECT_EQ(c->probeCreateCheck("probe"), each.learnt);
        EXPECT_EQ(c->createCheck(), each.learnt);
        // The probe must remove what it wrote. In the leftover case, a count of zero also shows
        // that the seeded object was removed.
        EXPECT_EQ(bucket.objectCount(), 0u);
        const std::size_t requests = server.requestCount();
        // Once the result is known, a further probe sends no request at all.
        EXPECT_EQ(c->probeCreateCheck("probe"), each.learnt);
        EXPECT_EQ(server.requestCount(), requests);
    }
}

}  // namespace
}  // namespace corvane
