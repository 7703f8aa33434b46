// A write guarded by a look alone, or by a check the server does not make at the instant of the
// write (moto completing a multipart upload), can be replaced by another writer that looked
// before it landed: both report success and one's bytes are gone. The writer looks again a
// moment after its write landed and keeps its bytes beside an object written before they
// landed, and beside nothing else.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "S3Client/ModificationTime.hpp"
#include "tests/CorvaneProvider/WriterTestSupport.hpp"

namespace corvane {
namespace {

class LandingCheckTest : public testing::WriterFixture {
  protected:
    void SetUp() override {
        WriterFixture::SetUp();
        seams.multipartThreshold = 5 * 1024 * 1024;
        seams.partSize = 5 * 1024 * 1024;
        seams.landingSleeper = &landingSleeper;
        checked = 0;
        seams.checkpoint = [this](const std::string& point, const std::string&) {
            checked += point == "landingChecked";
        };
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

    testing::ManualSleeper landingSleeper{wallClock};
    std::atomic<int> checked{0};
};

TEST_F(LandingCheckTest, AnObjectWrittenBeforeTheWriteLandedKeepsTheWrittenBytesBesideIt) {
    enum class Write { creation, save };
    enum class Then { nothing, olderObject, newerObject, undatedObject, savedHereAgain };
    const std::string big(5 * 1024 * 1024 + 1, 'b');
    const std::string bigSize = std::to_string(big.size()) + " bytes";
    const struct {
        const char* name;
        Write write;
        Then then;
        bool copied;  // the written bytes went to a conflicted copy
    } cases[] = {
        {"a multipart creation left alone", Write::creation, Then::nothing, false},
        {"a multipart creation replaced by an older object", Write::creation, Then::olderObject,
         true},
        {"a save replaced by an older object", Write::save, Then::olderObject, true},
        // Its writer may have seen this save: a save over it, as any later one.
        {"a save replaced by a newer object", Write::save, Then::newerObject, false},
        {"a save replaced by an object without a date", Write::save, Then::undatedObject, false},
        {"a save saved again here", Write::save, Then::savedHereAgain, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        const std::string key = c.write == Write::creation ? "big.bin" : "doc.txt";
        const std::string mine = c.write == Write::creation ? big : "mine";
        const std::string shown = c.write == Write::creation ? bigSize : mine;
        if (c.write == Write::save) {
            moto->putObject(bucket, key, "v1");
        }
        startWriter();
        listRoot();
        const std::exception_ptr error =
            c.write == Write::creation
                ? host->create(templateItem(key), localFile("mine", mine))->wait().error
                : host->modify(changedItem(key, [](fp::ItemProperties&) {}),
                               fp::ItemFields::contents, localFile("mine", mine))
                      ->wait()
                      .error;
        ASSERT_FALSE(error) << fp::localizedDescription(error);
        ASSERT_TRUE(testing::eventually([&] { return landingSleeper.sleeping() == 1; }));

        const double landed = wallClock.wallNow().secondsSince1970();
        std::map<std::string, std::string> expected{{key, shown}};
        int checks = 1;
        switch (c.then) {
            case Then::nothing:
                break;
            case Then::olderObject:
            case Then::newerObject:
                moto->putObject(
                    bucket, key, "theirs",
                    {{"x-amz-meta-mtime", ObjectMetadata::mtimeValueOfSeconds(
                                              landed + (c.then == Then::olderObject ? -1 : 1))}});
                expected[key] = "theirs";
                break;
            case Then::undatedObject:
                moto->putObject(bucket, key, "theirs");
                expected[key] = "theirs";
                break;
            case Then::savedHereAgain: {
                // Dated before the first landed (cp -p): still this writer's own.
                const auto older = [&](fp::ItemProperties& p) {
                    p.contentModificationDate = platform::Date::fromSecondsSince1970(landed - 60);
                };
                const std::exception_ptr again =
                    host->modify(changedItem(key, older), fp::ItemFields::contents,
                                 localFile("again", "mine again"))
                        ->wait()
                        .error;
                ASSERT_FALSE(again) << fp::localizedDescription(again);
                expected[key] = "mine again";
                checks = 2;
                break;
            }
        }
        landingSleeper.advance(S3ItemWriter::Seams{}.landingCheckDelay);
        if (c.copied) {
            expected[conflictName(key)] = shown;
        }
        ASSERT_TRUE(testing::eventually([&] { return checked == checks; }));
        EXPECT_EQ(bucketContents(), expected);
        EXPECT_TRUE(openStore()->allPendingOps().empty());
    }
}

}  // namespace
}  // namespace corvane
