// Removals through a real mount while the server takes connections and never answers: `rm` and
// `rmdir` of what was made here, with its creation on the wire, answer at once, and nothing of
// it is left in the bucket once the server answers again, also across a kill of the domain
// process; a file or folder made again under the removed name is kept.
#include "FuseBucketFixture.hpp"

namespace corvane::host {
namespace {

class FuseBucketRemovalTest : public FuseMotoTest {
  protected:
    // With the server paused: makes the folder `folder` and the file `file` (holding `bytes`)
    // in the mount at `point` of the domain prepared at `base`, one after the other, and waits
    // until the creation of each is on the wire.
    void makeWithCreationsHeld(const std::filesystem::path& base,
                               const std::filesystem::path& point, const std::string& folder,
                               const std::string& file, const std::string& bytes) {
        const std::size_t before = requestsHeldAt(GetParam().endpoint());
        ASSERT_TRUE(shell(point, "mkdir " + folder));
        ASSERT_TRUE(within(std::chrono::seconds(20), [&] {
            return requestsHeldAt(GetParam().endpoint()) > before;
        })) << "the folder's creation never reached the server";
        ASSERT_TRUE(shell(point, "printf " + bytes + " > " + file));
        ASSERT_TRUE(within(std::chrono::seconds(20), [&] {
            return uploadsRunningIn(base) == 1 &&
                   requestsHeldAt(GetParam().endpoint()) > before + 1;
        })) << "the file's creation never reached the server";
    }

    bool bucketHolds(const std::set<std::string>& expected) {
        try {
            return keys() == expected;
        } catch (const std::exception&) {
            return false;  // asked again
        }
    }
};

// Issue: with the server hanging, `rmdir` of a folder and `rm` of a file whose creations were on
// the wire waited for minutes and then failed. A folder emptied that way (as a build removes its
// temporary folder) is removed as well, after what was in it.
TEST_P(FuseBucketRemovalTest, RemovalsAnswerWhileTheServerHangsAndLeaveNothingOnceItAnswers) {
    const auto base = temp.path() / "one";
    Mount mount(base, account, GetParam().secret, nullptr);
    ASSERT_TRUE(mount.ready()) << "no mount";
    ASSERT_TRUE(std::filesystem::is_empty(mount.point()));
    ASSERT_TRUE(shell(mount.point(), "mkdir d"));
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return bucketHolds({"d/"}); }));
    {
        PausedMoto paused;
        ASSERT_TRUE(paused.paused()) << "moto could not be stopped";
        makeWithCreationsHeld(base, mount.point(), "e", "d/f.txt", "x");
        EXPECT_TRUE(shell(mount.point(),
                          "timeout 10 rmdir e && timeout 10 rm d/f.txt && timeout 10 rmdir d"))
            << "waited for the server";
        EXPECT_TRUE(requestHeldAt(GetParam().endpoint())) << "the server answered meanwhile";
        EXPECT_TRUE(std::filesystem::is_empty(mount.point()));
        paused.resume();
    }
    EXPECT_TRUE(within(std::chrono::seconds(60), [&] { return bucketHolds({}); }))
        << ::testing::PrintToString(keys());
    EXPECT_TRUE(std::filesystem::is_empty(mount.point()));
}

// The removals are recorded before they answer: a process killed before the server answered
// settles them after its restart, and a file made again under a removed name goes up then.
TEST_P(FuseBucketRemovalTest, RemovalsMadeBeforeAKillAreSettledAfterTheRestart) {
    const auto base = temp.path() / "crash";
    prepareDomainProcess(base);
    auto child = std::make_unique<DomainProcess>(base, "Crash");
    ASSERT_TRUE(child->ready()) << child->log();
    ASSERT_TRUE(std::filesystem::is_empty(child->point()));
    {
        PausedMoto paused;
        ASSERT_TRUE(paused.paused()) << "moto could not be stopped";
        makeWithCreationsHeld(base, child->point(), "e", "f.txt", "old");
        EXPECT_TRUE(shell(child->point(),
                          "timeout 10 rmdir e && timeout 10 rm f.txt && printf new > f.txt"))
            << "waited for the server\n"
            << child->log();
        EXPECT_TRUE(requestHeldAt(GetParam().endpoint())) << "the server answered meanwhile";
        child->kill();
        // Whatever the killed process had sent lands now.
        paused.resume();
    }
    child = std::make_unique<DomainProcess>(base, "Crash");
    ASSERT_TRUE(child->ready()) << child->log();
    EXPECT_TRUE(within(std::chrono::seconds(60),
                       [&] { return bucketHolds({"f.txt"}) && bytesOf("f.txt") == "new"; }))
        << ::testing::PrintToString(keys()) << "\n"
        << child->log();
    EXPECT_EQ(readFile(child->point() / "f.txt"), "new");
    EXPECT_FALSE(std::filesystem::exists(child->point() / "e"));
}

// Made again under the removed name before the server answered: the settlement deletes what the
// first creation made, never the new item, and the first one does not come back. The new file's
// upload is due while the server still hangs: sent then, it would find the first file's bytes
// under its name once the server answers, and be put beside them as a conflicted copy.
TEST_P(FuseBucketRemovalTest, WhatIsMadeAgainUnderARemovedNameIsKept) {
    const auto base = temp.path() / "again";
    prepareDomainProcess(base);
    auto child = std::make_unique<DomainProcess>(base, "Again");
    ASSERT_TRUE(child->ready()) << child->log();
    ASSERT_TRUE(std::filesystem::is_empty(child->point()));
    {
        PausedMoto paused;
        ASSERT_TRUE(paused.paused()) << "moto could not be stopped";
        makeWithCreationsHeld(base, child->point(), "e", "f.txt", "old");
        EXPECT_TRUE(shell(child->point(),
                          "timeout 10 rmdir e && timeout 10 rm f.txt"
                          " && printf new > f.txt && mkdir e && printf inner > e/g.txt"))
            << "waited for the server\n"
            << child->log();
        // Sent (its snapshot taken beside the first file's), or told to wait.
        EXPECT_TRUE(within(std::chrono::seconds(20), [&] {
            return uploadsRunningIn(base) > 1 ||
                   child->log().find("A new file waits for the removal") != std::string::npos;
        })) << child->log();
        EXPECT_TRUE(requestHeldAt(GetParam().endpoint())) << "the server answered meanwhile";
        paused.resume();
    }
    EXPECT_TRUE(within(std::chrono::seconds(60),
                       [&] {
                           return bucketHolds({"f.txt", "e/", "e/g.txt"}) &&
                                  bytesOf("f.txt") == "new" && bytesOf("e/g.txt") == "inner";
                       }))
        << ::testing::PrintToString(keys()) << "\n"
        << child->log();
    EXPECT_EQ(readFile(child->point() / "f.txt"), "new");
    EXPECT_EQ(readFile(child->point() / "e" / "g.txt"), "inner");
}

INSTANTIATE_TEST_SUITE_P(Peers, FuseBucketRemovalTest, ::testing::Values(motoPeer()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::host
