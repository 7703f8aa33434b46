// Real mounts of one bucket showing what the other wrote without waiting for the poll: an open
// that brings a newer version, a folder looked at that the poll no longer watches, and a name a
// refused rename found taken.
#include "FuseBucketFixture.hpp"

namespace corvane::host {
namespace {

// Files both mounts listed and neither read, saved anew (longer) by the first: the second,
// before it polls, reads the whole new version and appends after it.
TEST_P(TwoMountsTest, AnOpenReadsAndAppendsToTheVersionItBrings) {
    GetParam().put(bucket, "x.txt", "x1\n");
    GetParam().put(bucket, "y.txt", "x1\n");
    ASSERT_TRUE(pollUntil([&] {
        return std::filesystem::exists(first->point() / "y.txt") &&
               std::filesystem::exists(second->point() / "y.txt");
    }));
    ASSERT_TRUE(shell(first->point(), "printf 'A-save\\n' > x.txt && printf 'A-save\\n' > y.txt"));
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] {
        return bytesOf("x.txt") == "A-save\n" && bytesOf("y.txt") == "A-save\n";
    }));

    const auto read = temp.path() / "read.out";
    ASSERT_TRUE(shell(second->point(), "cat x.txt > '" + read.string() + "'"));
    EXPECT_EQ(readFile(read), "A-save\n");
    ASSERT_TRUE(shell(second->point(), "echo more >> y.txt"));
    EXPECT_TRUE(within(std::chrono::seconds(20), [&] {
        return bytesOf("y.txt") == "A-save\nmore\n";
    })) << bytesOf("y.txt").value_or("(none)");
    EXPECT_EQ(readFile(second->point() / "y.txt"), "A-save\nmore\n");
    EXPECT_EQ(conflictedCopyOf("y"), std::nullopt);
    EXPECT_EQ(shownCopyOf(second->point(), "y"), std::nullopt);
}

// The second mount has listed more folders than its poll watches; changes the first makes in
// the ones it listed earliest show as soon as they are looked at (listed, or a name asked for),
// also right after a restart of the second mount's process.
TEST_P(TwoMountsTest, AFolderLookedAtShowsTheBucketThoughThePollLeftIt) {
    constexpr int kFolders = 22;
    const auto folder = [](int i) { return std::string(i < 10 ? "f0" : "f") + std::to_string(i); };
    for (int i = 0; i < kFolders; ++i) {
        GetParam().put(bucket, folder(i) + "/keep.txt", "k");
    }
    ASSERT_TRUE(pollUntil([&] {
        return std::filesystem::exists(second->point() / folder(kFolders - 1)) &&
               std::filesystem::exists(first->point() / folder(kFolders - 1));
    }));
    // Listed one after the other, the first ones longest ago: the poll takes the last 20.
    for (int i = 0; i < kFolders; ++i) {
        ASSERT_EQ(readFile(second->point() / folder(i) / "keep.txt"), "k") << folder(i);
    }
    ASSERT_TRUE(shell(first->point(),
                      "printf new > f00/new.txt && printf changed > f00/keep.txt "
                      "&& printf other > f01/other.txt"));
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] {
        return bytesOf("f00/new.txt") == "new" && bytesOf("f00/keep.txt") == "changed" &&
               bytesOf("f01/other.txt") == "other";
    }));
    scheduler.advance(std::chrono::seconds(75));

    const auto listing = temp.path() / "ls.out";
    ASSERT_TRUE(shell(second->point(), "ls f00 > '" + listing.string() + "'"));
    EXPECT_EQ(readFile(listing), "keep.txt\nnew.txt\n");
    EXPECT_EQ(readFile(second->point() / "f00" / "keep.txt"), "changed");
    EXPECT_EQ(readFile(second->point() / "f01" / "other.txt"), "other") << "asked for by name";

    ASSERT_TRUE(shell(first->point(), "printf later > f02/later.txt"));
    ASSERT_TRUE(
        within(std::chrono::seconds(20), [&] { return bytesOf("f02/later.txt") == "later"; }));
    second.reset();
    second =
        std::make_unique<Mount>(temp.path() / "second", account, GetParam().secret, &scheduler);
    ASSERT_TRUE(second->ready());
    ASSERT_TRUE(shell(second->point(), "ls f02 > '" + listing.string() + "'"));
    EXPECT_EQ(readFile(listing), "keep.txt\nlater.txt\n");
}

// A rename onto a name the other mount took, unseen here: refused with the kernel's own answer
// for a taken name, and the name shows at once, also to a program that just found it free.
TEST_P(TwoMountsTest, ARefusedRenameShowsTheNameThatTookIt) {
    ASSERT_TRUE(shell(first->point(), "printf mine > a.txt"));
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return bytesOf("a.txt") == "mine"; }));
    ASSERT_TRUE(shell(second->point(), "printf theirs > b.txt"));
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return bytesOf("b.txt") == "theirs"; }));

    const auto out = temp.path() / "out";
    const auto err = temp.path() / "mv.err";
    ASSERT_TRUE(shell(first->point(), "test ! -e b.txt"));
    EXPECT_FALSE(shell(first->point(), "mv a.txt b.txt 2> '" + err.string() + "'"));
    EXPECT_TRUE(shell(first->point(),
                      "ls > '" + out.string() + "' && cat b.txt >> '" + out.string() + "'"));
    EXPECT_EQ(readFile(out), "a.txt\nb.txt\ntheirs");
    EXPECT_NE(readFile(err).find("b.txt"), std::string::npos) << readFile(err);
    std::cout << "mv said: " << readFile(err);
    EXPECT_EQ(bytesOf("a.txt"), "mine");
    EXPECT_EQ(bytesOf("b.txt"), "theirs");
}

INSTANTIATE_TEST_SUITE_P(Peers, TwoMountsTest,
                         ::testing::Values(motoPeer(), s3rverPeer(), gatewayPeer()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::host
