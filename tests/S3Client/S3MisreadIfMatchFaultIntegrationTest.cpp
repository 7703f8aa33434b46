// If-Match on servers that misread it: one that compares only the bare ETag answers 412 to the
// quoted form S3 specifies, though the object holds the very ETag sent; another answers 412 to
// every form. A 412 is taken as the condition doing its work only once a look at the object
// shows another version there (or none); every write that carries If-Match, on the scripted
// fault server.
#include <gtest/gtest.h>

#include <functional>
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
using Write = S3HTTPClient::ConditionalWrite;
using Condition = S3HTTPClient::ConditionHeader;
using Use = S3HTTPClient::ConditionUse;

// One object at "k", and how the server reads If-Match on writes to it.
class MisreadingBucket {
  public:
    enum class Reading {
        quoted,    // as S3: the ETag in quotes
        bareOnly,  // compares the bare ETag: a quoted one never matches
        never,     // no form ever matches
    };

    MisreadingBucket(Reading reading, std::optional<std::string> etag)
        : reading_(reading), etag_(std::move(etag)) {}

    // After the `looks`th HEAD has been answered, the object holds `etag`: another writer's
    // save lands between two tries.
    void changeAfterLook(int looks, std::string etag) {
        std::lock_guard lock(mutex_);
        changeAfter_ = looks;
        changedETag_ = std::move(etag);
    }

    FaultReply answer(const CapturedRequest& request) {
        std::lock_guard lock(mutex_);
        if (request.method == "HEAD") {
            const std::optional<std::string> seen = etag_;
            if (++looks_ == changeAfter_) {
                etag_ = changedETag_;
            }
            if (!seen) {
                return FaultReply::respond(404);
            }
            return FaultReply::respond(200, "", {{"ETag", "\"" + *seen + "\""}});
        }
        if (const auto ifMatch = request.header("If-Match"); ifMatch && !matches(*ifMatch)) {
            return FaultReply::errorDocument(412, "PreconditionFailed",
                                             "At least one of the pre-conditions you specified "
                                             "did not hold");
        }
        if (request.method == "DELETE") {
            return FaultReply::respond(204);
        }
        if (request.method == "POST") {
            return FaultReply::respond(200,
                                       "<CompleteMultipartUploadResult><ETag>\"whole\"</ETag>"
                                       "</CompleteMultipartUploadResult>");
        }
        if (request.header("x-amz-copy-source")) {
            return FaultReply::respond(
                200, "<CopyObjectResult><ETag>\"copied\"</ETag></CopyObjectResult>");
        }
        return FaultReply::respond(200, "", {{"ETag", "\"saved\""}});
    }

  private:
    bool matches(const std::string& ifMatch) const {
        if (!etag_) {
            return false;
        }
        switch (reading_) {
            case Reading::quoted:
                return ifMatch == "\"" + *etag_ + "\"";
            case Reading::bareOnly:
                return ifMatch == *etag_;
            case Reading::never:
                return false;
        }
        return false;
    }

    const Reading reading_;
    std::mutex mutex_;
    // Guarded by mutex_.
    std::optional<std::string> etag_;
    int looks_ = 0;
    int changeAfter_ = -1;
    std::string changedETag_;
};

// Every write that can carry If-Match, each asking for "e1" at "k".
struct IfMatchWrite {
    const char* name;
    const char* method;
    Write kind;
    std::function<std::string(S3HTTPClient&)> write;
};

std::vector<IfMatchWrite> ifMatchWrites() {
    const WriteCondition holds{false, "e1"};
    return {
        {"save by PUT", "PUT", Write::put,
         [=](S3HTTPClient& c) {
             return c.putObject("k", "bytes", std::nullopt, {}, nullptr, {}, holds);
         }},
        {"delete", "DELETE", Write::deletion,
         [=](S3HTTPClient& c) {
             c.deleteObject("k", {}, holds);
             return std::string("deleted");
         }},
        {"complete parts over a version", "POST", Write::completion,
         [=](S3HTTPClient& c) {
             return c.completeMultipartUpload("k", "U", {{1, "p1"}}, {}, holds);
         }},
        {"copy over a version", "PUT", Write::copy,
         [=](S3HTTPClient& c) {
             return c.copyObject("src", "k", std::nullopt, std::nullopt, {}, holds);
         }},
    };
}

class MisreadIfMatchTest : public ::testing::Test {
  protected:
    MisreadIfMatchTest() { seams.budget = budget.get(); }

    std::unique_ptr<S3HTTPClient> client() {
        return std::make_unique<S3HTTPClient>(server.endpoint(), "us-east-1", "bkt", "AK", "SK",
                                              true, nullptr, seams);
    }

    // The requests from `from` on, each as "METHOD" with " quoted", " bare" or " plain" for
    // the If-Match it carried (HEAD alone for the looks).
    std::vector<std::string> sentSince(std::size_t from) const {
        std::vector<std::string> lines;
        const auto requests = server.requests();
        for (std::size_t i = from; i < requests.size(); ++i) {
            const CapturedRequest& request = requests[i];
            if (request.method == "HEAD") {
                lines.push_back("HEAD");
                continue;
            }
            const auto ifMatch = request.header("If-Match");
            const char* form = !ifMatch ? " plain" : ifMatch->front() == '"' ? " quoted" : " bare";
            lines.push_back(request.method + form);
        }
        return lines;
    }

    static std::size_t misreadNotices(const platform::ScopedLogCapture& capture) {
        std::size_t count = 0;
        for (const auto& record : capture.records()) {
            if (record.level == platform::LogLevel::notice &&
                record.message.find("misreads If-Match") != std::string::npos) {
                ++count;
            }
        }
        return count;
    }

    FaultServer server;
    std::unique_ptr<TransferBudget> budget = TransferBudget::withLimit(4);
    S3ClientSeams seams;
};

// A server that compares only the bare ETag gets it bare from then on, for that kind of write;
// one that matches no form at all gets the write without the condition, after the look that
// showed the object holds the version the caller asked for, noted once.
TEST_F(MisreadIfMatchTest, AFourTwelveOverTheVeryETagSentTeachesTheFormTheServerReads) {
    using Reading = MisreadingBucket::Reading;
    const struct {
        const char* name;
        Reading reading;
        std::vector<std::string> first;   // the first write, `M` standing for its method
        std::vector<std::string> second;  // the next write of the same kind
        Use learnt;
        std::size_t notices;
    } cases[] = {
        {"compares the bare ETag",
         Reading::bareOnly,
         {"M quoted", "HEAD", "M bare"},
         {"M bare"},
         Use::sentBare,
         0},
        {"matches no form",
         Reading::never,
         {"M quoted", "HEAD", "M bare", "HEAD", "M plain"},
         {"M plain"},
         Use::dropped,
         1},
        {"checks the quoted ETag as S3 does",
         Reading::quoted,
         {"M quoted"},
         {"M quoted"},
         Use::sent,
         0},
    };
    for (const auto& each : cases) {
        for (const IfMatchWrite& write : ifMatchWrites()) {
            SCOPED_TRACE(std::string(each.name) + ", " + write.name);
            MisreadingBucket bucket(each.reading, "e1");
            server.setHandler([&](const CapturedRequest& r) { return bucket.answer(r); });
            const platform::ScopedLogCapture capture;
            auto c = client();
            const auto expand = [&](std::vector<std::string> lines) {
                for (std::string& line : lines) {
                    if (line.starts_with("M ")) {
                        line = write.method + line.substr(1);
                    }
                }
                return lines;
            };
            std::size_t before = server.requestCount();
            ASSERT_NO_THROW(write.write(*c));
            EXPECT_EQ(sentSince(before), expand(each.first));
            EXPECT_EQ(c->conditionUse(write.kind, Condition::ifMatch), each.learnt);
            before = server.requestCount();
            ASSERT_NO_THROW(write.write(*c));
            EXPECT_EQ(sentSince(before), expand(each.second));
            EXPECT_EQ(misreadNotices(capture), each.notices);
            // What one kind of write learnt, the others learn for themselves.
            for (const IfMatchWrite& other : ifMatchWrites()) {
                if (other.kind != write.kind) {
                    EXPECT_EQ(c->conditionUse(other.kind, Condition::ifMatch), Use::sent)
                        << other.name;
                }
            }
            EXPECT_EQ(c->conditionUse(write.kind, Condition::ifNoneMatch), Use::sent);
        }
    }
}

// The bytes of a save go out again whole with the form the server reads.
TEST_F(MisreadIfMatchTest, ASaveSentAgainBareCarriesItsBody) {
    MisreadingBucket bucket(MisreadingBucket::Reading::bareOnly, "e1");
    server.setHandler([&](const CapturedRequest& r) { return bucket.answer(r); });
    auto c = client();
    EXPECT_EQ(c->putObject("k", "the bytes", std::nullopt, {}, nullptr, {}, {false, "e1"}),
              "saved");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].header("If-Match"), "e1");
    EXPECT_EQ(requests[2].body, "the bytes");
    EXPECT_TRUE(requests[2].bodyComplete);
}

// A 412 over another version, or over no object at all, is the condition doing its work: it
// stays a 412 and teaches nothing, also when another writer's save lands between the quoted
// try and the bare one.
TEST_F(MisreadIfMatchTest, AFourTwelveOverAnotherVersionStaysAFourTwelve) {
    using Reading = MisreadingBucket::Reading;
    const struct {
        const char* name;
        Reading reading;
        std::optional<std::string> held;
        int changeAfterLook;  // -1: never
        std::vector<std::string> sent;
    } cases[] = {
        {"another version there", Reading::quoted, "e9", -1, {"M quoted", "HEAD"}},
        {"nothing there", Reading::quoted, std::nullopt, -1, {"M quoted", "HEAD"}},
        {"a bare reader, another version there", Reading::bareOnly, "e9", -1, {"M quoted", "HEAD"}},
        {"a save lands between the tries",
         Reading::bareOnly,
         "e1",
         1,
         {"M quoted", "HEAD", "M bare", "HEAD"}},
        {"a save lands before the last look",
         Reading::never,
         "e1",
         1,
         {"M quoted", "HEAD", "M bare", "HEAD"}},
    };
    for (const auto& each : cases) {
        for (const IfMatchWrite& write : ifMatchWrites()) {
            SCOPED_TRACE(std::string(each.name) + ", " + write.name);
            MisreadingBucket bucket(each.reading, each.held);
            if (each.changeAfterLook > 0) {
                bucket.changeAfterLook(each.changeAfterLook, "e9");
            }
            server.setHandler([&](const CapturedRequest& r) { return bucket.answer(r); });
            auto c = client();
            const std::size_t before = server.requestCount();
            try {
                write.write(*c);
                ADD_FAILURE() << "the write went through";
            } catch (const S3Error& error) {
                EXPECT_EQ(error.statusCode, 412);
                EXPECT_EQ(error.code, "PreconditionFailed");
            }
            std::vector<std::string> expected = each.sent;
            for (std::string& line : expected) {
                if (line.starts_with("M ")) {
                    line = write.method + line.substr(1);
                }
            }
            EXPECT_EQ(sentSince(before), expected);
            EXPECT_EQ(c->conditionUse(write.kind, Condition::ifMatch), Use::sent);
        }
    }
}

// A 412 to a creation's If-None-Match is never looked into: the name is taken.
TEST_F(MisreadIfMatchTest, AFourTwelveToACreationIsNotLookedInto) {
    server.setHandler([](const CapturedRequest&) {
        return FaultReply::errorDocument(412, "PreconditionFailed", "taken");
    });
    auto c = client();
    EXPECT_THROW(c->putObject("k", "b", std::nullopt, {}, nullptr, {}, {true, std::nullopt}),
                 S3Error);
    EXPECT_THROW(c->copyObject("src", "k", std::nullopt, std::nullopt, {}, {true, std::nullopt}),
                 S3Error);
    EXPECT_EQ(sentSince(0), (std::vector<std::string>{"PUT plain", "PUT plain"}));
}

}  // namespace
}  // namespace corvane
