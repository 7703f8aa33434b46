// The properties of the items handed to the system, and the version bytes the other requests
// decode again.
#include "CorvaneProvider/ProviderItem.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// Only the filename and the folder flag vary; the other fields are fixed, and the property test
// checks them: identifier ID-1, parent PARENT, size 12 and date 1'000'000.
ItemRecord row(std::string filename, bool isFolder = false) {
    return ItemRecord::make("ID-1", "PARENT", std::move(filename), "k", "abc", std::nullopt, 12,
                            platform::Date(1'000'000), isFolder, 1);
}

// Each int is truncated to uint8_t, so 256 would become 0. This lets expected byte strings be
// written as lists of small numbers.
fp::Bytes bytes(std::initializer_list<int> values) {
    fp::Bytes out;
    for (int v : values) {
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

// A leading point counts as the separator, so ".bashrc" yields "bashrc". A trailing point yields
// an empty extension, and the case of the letters is kept.
TEST(ProviderItemTest, PathExtensionTakesTheTextAfterTheLastPoint) {
    const struct {
        const char* name;
        const char* extension;
    } cases[] = {{"a.tar.gz", "gz"}, {"README", ""},       {".bashrc", "bashrc"},
                 {"file.", ""},      {"photo.JPG", "JPG"}, {"", ""}};
    for (const auto& c : cases) {
        // Labels each failure with the case's name; for the empty name the label is empty too.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pathExtension(c.name), c.extension);
    }
}

TEST(ProviderItemTest, ContentTypeFollowsKindAndExtension) {
    // The folder flag decides before the extension does, so a folder named "x.jpg" is still a
    // folder.
    EXPECT_EQ(contentTypeFor(row("x.jpg", true)), fp::ContentType::folder());
    EXPECT_EQ(contentTypeFor(row("README")), fp::ContentType::data());
    EXPECT_EQ(contentTypeFor(row("photo.jpg")), *fp::ContentType::forFilenameExtension("jpg"));
    // An extension with no known type falls back to data, as a name with no extension does.
    EXPECT_EQ(contentTypeFor(row("notes.zz-unknown")), fp::ContentType::data());
}

TEST(ProviderItemTest, FileAndFolderProperties) {
    const ProviderItem file(row("photo.jpg"));
    EXPECT_EQ(file.itemIdentifier().rawValue(), "ID-1");
    EXPECT_EQ(file.parentItemIdentifier().rawValue(), "PARENT") << "passed through, row or not";
    EXPECT_EQ(file.filename(), "photo.jpg");
    EXPECT_EQ(file.documentSize(), 12);
    EXPECT_EQ(file.contentModificationDate(), platform::Date(1'000'000));
    EXPECT_EQ(file.capabilities(), static_cast<fp::ItemCapabilities>(0x2f));
    EXPECT_EQ(file.contentPolicy(), fp::ContentPolicy::downloadLazily);

    ItemRecord top = row("docs", true);
    // The rootParent marker is not passed through; it becomes the root container identifier, as
    // the next check expects.
    top.parentId = ItemRecord::rootParent;
    top.lastModified.reset();
    const ProviderItem folder(top);
    EXPECT_EQ(folder.parentItemIdentifier(), fp::ItemIdentifier::rootContainer());
    EXPECT_EQ(folder.contentType(), fp::ContentType::folder());
    // A folder reports no size even though row() gives it 12.
    EXPECT_EQ(folder.documentSize(), std::nullopt);
    EXPECT_EQ(folder.contentModificationDate(), std::nullopt);
    // Files and folders get the same capabilities value.
    EXPECT_EQ(folder.capabilities(), static_cast<fp::ItemCapabilities>(0x2f));
}

// The first half of the version is the content version's text, or the etag when that is empty. The
// second half is seq as eight little-endian bytes: 0x0102030405060708 becomes 08 07 06 05 04 03 02
// 01.
TEST(ProviderItemTest, VersionBytes) {
    const struct {
        const char* name;
        std::string contentVersion;
        std::string etag;
        std::int64_t seq;
        fp::ItemVersion expected;
    } cases[] = {
        {"empty content version falls back to the etag",
         "",
         "abc",
         1,
         {fp::bytesOf("abc"), bytes({1, 0, 0, 0, 0, 0, 0, 0})}},
        {"rewrite number kept",
         "abc#7",
         "abc",
         7,
         {fp::bytesOf("abc#7"), bytes({7, 0, 0, 0, 0, 0, 0, 0})}},
        {"folder without etag", "", "", 0, {fp::Bytes{}, bytes({0, 0, 0, 0, 0, 0, 0, 0})}},
        {"byte order",
         "e",
         "e",
         0x0102030405060708,
         {fp::bytesOf("e"), bytes({8, 7, 6, 5, 4, 3, 2, 1})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ItemRecord record = row("f");
        record.contentVersion = c.contentVersion;
        record.etag = c.etag;
        record.seq = c.seq;
        // Each case starts from a fresh row("f"), so only these three fields differ between cases.
        EXPECT_EQ(ProviderItem(record).itemVersion(), c.expected);
    }
}

TEST(ProviderItemTest, RootContainer) {
    const RootContainerItem root("Work files");
    EXPECT_EQ(root.itemIdentifier(), fp::ItemIdentifier::rootContainer());
    EXPECT_EQ(root.parentItemIdentifier(), fp::ItemIdentifier::rootContainer());
    EXPECT_EQ(root.filename(), "Work files");
    EXPECT_EQ(root.contentType(), fp::ContentType::folder());
    // The root's capabilities differ from those of ordinary items.
    EXPECT_EQ(root.capabilities(), static_cast<fp::ItemCapabilities>(3));
    // The root's version is constant, with "root" in both halves.
    EXPECT_EQ(root.itemVersion(), (fp::ItemVersion{fp::bytesOf("root"), fp::bytesOf("root")}));
    EXPECT_EQ(root.documentSize(), std::nullopt);
    EXPECT_EQ(root.contentModificationDate(), std::nullopt);
    EXPECT_EQ(root.contentPolicy(), std::nullopt);
}

}  // namespace
}  // namespace corvane
