/*
 * Tests the file provider value types: identifiers for framework containers, content types looked
 * up by filename extension, and errors that carry a numeric code and platform-style text. It also
 * covers bit-set option types, plain items built from properties, and Progress, whose cancellation
 * handler must run exactly once. The Progress tests fix how cancel and setCancellationHandler
 * interact: a handler set after cancel runs at once, and a replaced handler never runs. Neither a
 * running handler nor a discarded one may run while Progress holds its lock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Platform/FileProvider/ContentType.hpp"
#include "Platform/FileProvider/FileProviderError.hpp"
#include "Platform/FileProvider/Item.hpp"
#include "Platform/FileProvider/ItemIdentifier.hpp"
#include "Platform/FileProvider/Progress.hpp"
#include "Platform/FileProvider/Types.hpp"
#include "Platform/Uuid.hpp"

namespace corvane::fp {
namespace {

TEST(ItemIdentifierTest, FrameworkContainersAreDistinctAndNeverParseAsRowIds) {
    const std::vector<ItemIdentifier> containers{ItemIdentifier::rootContainer(),
                                                 ItemIdentifier::workingSet(),
                                                 ItemIdentifier::trashContainer()};
    for (std::size_t i = 0; i < containers.size(); ++i) {
        SCOPED_TRACE(containers[i].rawValue());
        // Row ids are UUIDs and the store's top-level parent is "ROOT": neither may collide.
        EXPECT_FALSE(platform::Uuid::parse(containers[i].rawValue()).has_value());
        EXPECT_NE(containers[i].rawValue(), "ROOT");
        EXPECT_TRUE(containers[i].isFrameworkContainer());
        for (std::size_t j = i + 1; j < containers.size(); ++j) {
            // Only later indices are compared, so each pair is checked once.
            EXPECT_NE(containers[i], containers[j]);
        }
    }
    // An identifier made from a random UUID is an ordinary item, not a container.
    EXPECT_FALSE(ItemIdentifier(platform::Uuid::random().string()).isFrameworkContainer());
}

TEST(ContentTypeTest, TypesForFilenameExtensions) {
    struct Case {
        const char* extension;
        std::optional<std::string> expected;
    };
    // Lookup ignores case, as JPG shows, and matches whole extensions only: jp is no prefix of
    // jpeg, and empty or unknown extensions give no type.
    const Case cases[] = {
        {"jpg", "public.jpeg"},       {"JPG", "public.jpeg"},        {"jpeg", "public.jpeg"},
        {"txt", "public.plain-text"}, {"zip", "public.zip-archive"}, {"yml", "public.yaml"},
        {"", std::nullopt},           {"nosuchext", std::nullopt},   {"jp", std::nullopt},
        {"c", "public.c-source"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extension);
        const auto type = ContentType::forFilenameExtension(c.extension);
        ASSERT_EQ(type.has_value(), c.expected.has_value());
        if (type) {
            EXPECT_EQ(type->identifier(), *c.expected);
        }
    }
    // The fixed types for folders and links must differ from plain data.
    EXPECT_NE(ContentType::folder(), ContentType::data());
    EXPECT_NE(ContentType::symbolicLink(), ContentType::data());
}

TEST(FileProviderErrorTest, CarriesTheCodeAndAPlatformStyleText) {
    const FileProviderError error(FileProviderErrorCode::noSuchItem);
    EXPECT_EQ(error.code(), -1005);
    // The text embeds the domain and the same numeric code that code() returns.
    EXPECT_STREQ(error.what(),
                 "The operation couldn't be completed. (NSFileProviderErrorDomain error -1005.)");

    const auto held =
        std::make_exception_ptr(FileProviderError(FileProviderErrorCode::syncAnchorExpired));
    EXPECT_TRUE(isFileProviderError(held, FileProviderErrorCode::syncAnchorExpired));
    EXPECT_FALSE(isFileProviderError(held, FileProviderErrorCode::noSuchItem));
    EXPECT_FALSE(isFileProviderError(std::make_exception_ptr(std::runtime_error("x")),
                                     FileProviderErrorCode::syncAnchorExpired));
    // A null exception pointer holds no error, so it never matches.
    EXPECT_FALSE(isFileProviderError(nullptr, FileProviderErrorCode::syncAnchorExpired));

    EXPECT_EQ(localizedDescription(held),
              "The operation couldn't be completed. (NSFileProviderErrorDomain error -1002.)");
    // An exception not derived from std::exception gets the generic text, and a null pointer gives
    // an empty string.
    EXPECT_EQ(localizedDescription(std::make_exception_ptr(42)), "An unknown error occurred.");
    EXPECT_EQ(localizedDescription(nullptr), "");
}

// An ordinary failure once read "The operation couldn't be completed. (... error -1004.)" and
// nothing more: the failure it stands for now says in words what failed, beside the code.
TEST(FileProviderErrorTest, TheUnderlyingFailureIsSaidBesideTheCode) {
    const std::string code =
        "The operation couldn't be completed. (NSFileProviderErrorDomain error -1004.)";
    struct Case {
        const char* name;
        std::exception_ptr underlying;
        std::string text;
    };
    // Words are appended after a space only when the underlying exception is a std::exception with
    // a non-empty what(); otherwise the text is the code alone.
    const Case cases[] = {
        {"refused connection",
         std::make_exception_ptr(std::runtime_error("Could not connect to the server: Connection "
                                                    "refused.")),
         code + " Could not connect to the server: Connection refused."},
        {"no underlying failure", nullptr, code},
        {"an underlying failure without words", std::make_exception_ptr(std::runtime_error("")),
         code},
        {"not an exception", std::make_exception_ptr(42), code},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FileProviderError error(FileProviderErrorCode::serverUnreachable, c.underlying);
        EXPECT_EQ(error.what(), c.text);
        // The underlying failure changes only the text, never the code.
        EXPECT_EQ(error.code(), FileProviderErrorCode::serverUnreachable);
    }
}

TEST(OptionSetTest, FieldsCombineAndTest) {
    const ItemFields changed = ItemFields::contents | ItemFields::filename;
    // contains is true only when every bit of the second set is present.
    EXPECT_TRUE(contains(changed, ItemFields::contents));
    EXPECT_TRUE(contains(changed, ItemFields::contents | ItemFields::filename));
    EXPECT_FALSE(contains(changed, ItemFields::contentModificationDate));
    // filename alone is in the set but parentItemIdentifier is not, so the pair fails.
    EXPECT_FALSE(contains(changed, ItemFields::filename | ItemFields::parentItemIdentifier));
    // The raw value is the bitwise OR of the five capabilities, so it pins their bit positions.
    EXPECT_EQ(rawValue(ItemCapabilities::allowsReading | ItemCapabilities::allowsWriting |
                       ItemCapabilities::allowsReparenting | ItemCapabilities::allowsRenaming |
                       ItemCapabilities::allowsDeleting),
              0x2fu);
}

TEST(ItemPropertiesTest, PlainItemAnswersWhatItWasBuiltWith) {
    ItemProperties p;
    p.itemIdentifier = ItemIdentifier("A");
    p.filename = "a.txt";
    p.documentSize = 0;
    p.itemVersion = ItemVersion{bytesOf("e#1"), Bytes{1, 0, 0, 0, 0, 0, 0, 0}};
    const PlainItem item(p);
    // Reading the properties back must reproduce every field that was set.
    EXPECT_EQ(ItemProperties::of(item), p);
    // The parent was never set, yet the item reports the root container rather than an empty
    // identifier.
    EXPECT_EQ(item.parentItemIdentifier(), ItemIdentifier::rootContainer());
    EXPECT_FALSE(item.contentPolicy().has_value());
}

TEST(ProgressTest, HandlerRunsOnceOnCancelAndAtOnceWhenSetAfterCancel) {
    auto progress = Progress::make(1);
    EXPECT_EQ(progress->totalUnitCount(), 1);
    int runs = 0;
    progress->setCancellationHandler([&] { ++runs; });
    EXPECT_EQ(runs, 0);
    progress->cancel();
    // A second cancel of an already cancelled progress must not run the handler again.
    progress->cancel();
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(progress->isCancelled());

    // Work that installs its handler after the system cancelled must still be stopped.
    int late = 0;
    progress->setCancellationHandler([&] { ++late; });
    EXPECT_EQ(late, 1);
    EXPECT_EQ(runs, 1);
}

TEST(ProgressTest, ReplacedHandlerNeverRuns) {
    auto progress = Progress::make();
    int first = 0;
    int second = 0;
    progress->setCancellationHandler([&] { ++first; });
    progress->setCancellationHandler([&] { ++second; });
    progress->cancel();
    // The first handler was replaced before cancel, so it never runs; only the last handler set
    // does.
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
}

// Calls into its progress when destroyed, as the captures of a handler may (a task that holds the
// request's progress).
struct TouchesProgressWhenDestroyed {
    // Shared ownership keeps the struct alive as long as the handler's captured copy.
    std::shared_ptr<Progress> progress;
    ~TouchesProgressWhenDestroyed() {
        if (progress) {
            progress->isCancelled();
        }
    }
};

TEST(ProgressTest, AReplacedHandlerIsDestroyedOutsideTheLock) {
    auto progress = Progress::make();
    auto capture = std::make_shared<TouchesProgressWhenDestroyed>();
    capture->progress = progress;
    progress->setCancellationHandler([capture] {});
    // Dropping the test's copy leaves the handler's capture as the only owner, so replacing the
    // handler runs the destructor, which calls isCancelled.
    capture.reset();
    progress->setCancellationHandler([] {});  // would deadlock if the old one died under the lock
    progress->cancel();
    EXPECT_TRUE(progress->isCancelled());
}

TEST(ProgressTest, HandlerMayCallBackIntoTheProgress) {
    auto progress = Progress::make(1);
    bool sawCancelled = false;
    // The handler reads isCancelled from inside itself, which needs the lock to be free when it
    // runs.
    progress->setCancellationHandler([&] { sawCancelled = progress->isCancelled(); });
    progress->cancel();  // would deadlock if the handler ran under the lock
    EXPECT_TRUE(sawCancelled);
}

TEST(ProgressTest, CancelRacingWithSetRunsTheHandlerExactlyOnce) {
    // Two hundred rounds give the race many chances to land either way: cancel before set runs the
    // handler at set, and set before cancel runs it at cancel.
    for (int round = 0; round < 200; ++round) {
        auto progress = Progress::make(1);
        std::atomic<int> runs{0};
        std::atomic<bool> go{false};
        std::thread canceller([&] {
            // Both threads spin on go so that they start as close together as possible.
            while (!go.load()) {
            }
            progress->cancel();
        });
        std::thread setter([&] {
            while (!go.load()) {
            }
            progress->setCancellationHandler([&] { ++runs; });
        });
        go = true;
        canceller.join();
        setter.join();
        ASSERT_EQ(runs.load(), 1) << "round " << round;
    }
}

}  // namespace
}  // namespace corvane::fp
