// A service that ignores If-Match on a removal, If-None-Match on a copy and both on the
// completion of a multipart upload (the Ceph gateway does; a proxy in front of moto drops them
// here) carries those requests out whatever the object holds. The writer looks first wherever
// it sends them, so another writer's change made before that look is never replaced or removed.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "support/ForwardingProxy.hpp"
#include "tests/CorvaneProvider/WriterTestSupport.hpp"

namespace corvane {
namespace {

using testing::fileProviderCode;
namespace code = fp::FileProviderErrorCode;

// The requests whose conditions the gateway ignores.
bool gatewayIgnores(const testing::CapturedRequest& request) {
    const bool removal = request.method == "DELETE";
    const bool copy = request.method == "PUT" && request.header("x-amz-copy-source");
    const bool completion =
        request.method == "POST" && request.query().find("uploadId=") != std::string::npos;
    return removal || copy || completion;
}

// Another writer's object, put when the writer passes `point` on `at`.
struct Meanwhile {
    std::string point;
    std::string at;
    std::string key;
    std::string bytes;
};

class IgnoredConditionsTest : public testing::WriterFixture {
  protected:
    void SetUp() override {
        WriterFixture::SetUp();
        seams.multipartThreshold = 5 * 1024 * 1024;
        seams.partSize = 5 * 1024 * 1024;
    }

    auto rename(const std::string& key, const std::string& name) {
        return host
            ->modify(changedItem(key, [&](fp::ItemProperties& p) { p.filename = name; }),
                     fp::ItemFields::filename, std::nullopt)
            ->wait();
    }

    // Every object with its bytes; those larger than a line only by their size.
    std::map<std::string, std::string> bucketContents() {
        std::map<std::string, std::string> contents;
        for (const std::string& key : moto->listKeys(bucket)) {
            const std::string bytes = moto->getObject(bucket, key);
            contents[key] = bytes.size() > 64 ? std::to_string(bytes.size()) + " bytes" : bytes;
        }
        return contents;
    }
};

TEST_F(IgnoredConditionsTest, AnotherWritersChangeBeforeTheLookStays) {
    const std::string big(5 * 1024 * 1024 + 1, 'b');
    const std::string bigSize = std::to_string(big.size()) + " bytes";
    const struct {
        const char* name;
        std::map<std::string, std::string> listed;  // in the bucket when the mount lists
        std::map<std::string, std::string> since;   // put by another writer after that
        // Put by another writer when the writer passes a point.
        std::optional<Meanwhile> meanwhile;
        std::function<std::exception_ptr()> change;
        int expectedCode;  // of a FileProviderError; 0: none
        std::map<std::string, std::string> expected;
        bool copyOfBig = false;  // the local bytes went to a conflicted copy of big.bin
    } cases[] = {
        {"a removal of a file saved elsewhere since the listing",
         {{"a.txt", "v1"}},
         {{"a.txt", "v2"}},
         std::nullopt,
         [&] { return host->remove(fp::ItemIdentifier(row("a.txt")->id))->wait(); },
         code::deletionRejected,
         {{"a.txt", "v2"}}},
        {"a move onto a name taken since the listing",
         {{"a.txt", "mine"}},
         {{"b.txt", "theirs"}},
         std::nullopt,
         [&] { return rename("a.txt", "b.txt").error; },
         code::filenameCollision,
         {{"a.txt", "mine"}, {"b.txt", "theirs"}}},
        {"a folder move onto an object put there after the move looked at its target",
         {{"s/", ""}, {"s/a.txt", "mine"}, {"s/b.txt", "b"}},
         {},
         Meanwhile{"folderTargetLooked", "d/", "d/a.txt", "theirs"},
         [&] { return rename("s/", "d").error; },
         0,
         {{"d/", ""}, {"d/b.txt", "b"}, {"s/a.txt", "mine"}, {"d/a.txt", "theirs"}}},
        {"a folder move of an object saved elsewhere after it was copied",
         {{"s/", ""}, {"s/a.txt", "v1"}},
         {},
         Meanwhile{"folderObjectCopied", "s/a.txt", "s/a.txt", "v2"},
         [&] { return rename("s/", "d").error; },
         0,
         {{"d/", ""}, {"d/a.txt", "v1"}, {"s/a.txt", "v2"}}},
        {"a new file in parts onto a name taken since the listing",
         {},
         {{"big.bin", "theirs"}},
         std::nullopt,
         [&] { return host->create(templateItem("big.bin"), localFile("big", big))->wait().error; },
         0,
         {{"big.bin", "theirs"}},
         true},
        {"a save in parts over a version saved elsewhere since the listing",
         {{"big.bin", "v1"}},
         {{"big.bin", "v2"}},
         std::nullopt,
         [&] {
             return host
                 ->modify(changedItem("big.bin", [](fp::ItemProperties&) {}),
                          fp::ItemFields::contents, localFile("big", big))
                 ->wait()
                 .error;
         },
         0,
         {{"big.bin", "v2"}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        testing::ForwardingProxy proxy(moto->endpoint(), testing::MotoServer::signing());
        proxy.before = proxy.ignoreConditions(gatewayIgnores);
        account.endpoint = proxy.endpoint();
        for (const auto& [key, bytes] : c.listed) {
            moto->putObject(bucket, key, bytes);
        }
        if (c.meanwhile) {
            seams.checkpoint = [this, meanwhile = *c.meanwhile,
                                done = std::make_shared<std::atomic<bool>>(false)](
                                   const std::string& point, const std::string& at) {
                if (point == meanwhile.point && at == meanwhile.at && !done->exchange(true)) {
                    moto->putObject(bucket, meanwhile.key, meanwhile.bytes);
                }
            };
        }
        startWriter();
        listRoot();
        for (const auto& [key, bytes] : c.since) {
            moto->putObject(bucket, key, bytes);
        }
        const std::exception_ptr error = c.change();
        EXPECT_EQ(fileProviderCode(error), c.expectedCode) << fp::localizedDescription(error);
        std::map<std::string, std::string> expected = c.expected;
        if (c.copyOfBig) {
            expected[conflictName("big.bin")] = bigSize;
        }
        EXPECT_EQ(bucketContents(), expected);
        EXPECT_TRUE(openStore()->allPendingOps().empty());
    }
}

}  // namespace
}  // namespace corvane
