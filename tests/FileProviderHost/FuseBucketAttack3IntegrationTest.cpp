// Real mounts of one bucket: a file another mount saved in a size this one never read, written
// to at its end in every way a program can; folders the poll left long ago, looked at again;
// renames of a file whose creation is still out.
#include <condition_variable>
#include <future>
#include <mutex>

#include "FuseBucketFixture.hpp"
#include "support/ForwardingProxy.hpp"

namespace corvane::host {
namespace {

// Opens `path` with O_APPEND and writes with pwrite at offset 0 and then write: both land at
// the end. Answers the size the open descriptor showed first, or -1.
long long appendWithOffsets(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    if (fd < 0) {
        return -1;
    }
    struct stat shown {};
    const bool ok =
        ::fstat(fd, &shown) == 0 && ::pwrite(fd, "P\n", 2, 0) == 2 && ::write(fd, "W\n", 2) == 2;
    const bool closed = ::close(fd) == 0;
    return ok && closed ? static_cast<long long>(shown.st_size) : -1;
}

// Files both mounts listed and the second never read; the second looks each up (its size is
// now cached in the kernel), then the first saves a longer or a shorter version, and the second
// reads or appends: the bucket holds the other version plus what was appended, nothing cut to
// the old size and nothing written over.
TEST_P(TwoMountsTest, AppendsAfterAVersionSavedElsewhereInAnotherSize) {
    const std::string original = "the version both listed\n";
    struct Case {
        const char* name;
        std::string other;
        const char* how;  // "cat", ">>", "dd", "fd"
    };
    const std::string longer = "a longer version the first mount saved later on\n";
    const std::string shorter = "short\n";
    const std::vector<Case> cases{
        {"lc.txt", longer, "cat"}, {"sc.txt", shorter, "cat"}, {"sa.txt", shorter, ">>"},
        {"ld.txt", longer, "dd"},  {"sd.txt", shorter, "dd"},  {"lf.txt", longer, "fd"},
        {"sf.txt", shorter, "fd"},
    };
    for (const auto& c : cases) {
        GetParam().put(bucket, c.name, original);
    }
    ASSERT_TRUE(pollUntil([&] {
        for (const auto& c : cases) {
            if (!std::filesystem::exists(first->point() / c.name) ||
                !std::filesystem::exists(second->point() / c.name)) {
                return false;
            }
        }
        return true;
    }));
    for (const auto& c : cases) {
        ASSERT_EQ(std::filesystem::file_size(second->point() / c.name), original.size());
    }
    for (const auto& c : cases) {
        std::ofstream(first->point() / c.name, std::ios::binary | std::ios::trunc) << c.other;
    }
    ASSERT_TRUE(within(std::chrono::seconds(30), [&] {
        for (const auto& c : cases) {
            if (bytesOf(c.name) != c.other) {
                return false;
            }
        }
        return true;
    }));

    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.how);
        const std::string how = c.how;
        std::string expected = c.other;
        if (how == "cat") {
            const auto read = temp.path() / "read.out";
            ASSERT_TRUE(shell(second->point(),
                              std::string("cat ") + c.name + " > '" + read.string() + "'"));
            EXPECT_EQ(readFile(read), c.other);
        } else if (how == ">>") {
            ASSERT_TRUE(shell(second->point(), std::string("echo more >> ") + c.name));
            expected += "more\n";
        } else if (how == "dd") {
            ASSERT_TRUE(shell(second->point(), std::string("printf 'dd\\n' | dd of=") + c.name +
                                                   " conv=notrunc oflag=append status=none"));
            expected += "dd\n";
        } else {
            EXPECT_EQ(appendWithOffsets(second->point() / c.name),
                      static_cast<long long>(c.other.size()));
            expected += "P\nW\n";
        }
        EXPECT_EQ(readFile(second->point() / c.name), expected);
        EXPECT_TRUE(within(std::chrono::seconds(20), [&] { return bytesOf(c.name) == expected; }))
            << bytesOf(c.name).value_or("(none)");
    }
    EXPECT_TRUE(pollUntil([&] {
        for (const auto& c : cases) {
            if (readFile(first->point() / c.name) != bytesOf(c.name)) {
                return false;
            }
        }
        return true;
    }));
    for (const auto& key : keys()) {
        EXPECT_EQ(key.find("conflicted copy"), std::string::npos) << key;
    }
}

// The second mount listed two folders long ago (more than the poll's window, and more folders
// since than the poll watches). The first puts a file in one and removes a folder in it, and
// removes the other: `ls`, `stat` and `cat` there show the bucket, and the removed folder lists
// as gone, not as an empty folder.
TEST_P(TwoMountsTest, ALongUnlistedFolderShowsANewFileAndAFolderRemovedElsewhere) {
    constexpr int kFolders = 23;
    const auto folder = [](int i) { return std::string(i < 10 ? "d0" : "d") + std::to_string(i); };
    for (int i = 0; i < kFolders; ++i) {
        GetParam().put(bucket, folder(i) + "/keep.txt", "k");
    }
    GetParam().put(bucket, "d00/sub/s.txt", "s");
    ASSERT_TRUE(pollUntil([&] {
        return std::filesystem::exists(second->point() / folder(kFolders - 1)) &&
               std::filesystem::exists(first->point() / folder(kFolders - 1));
    }));
    ASSERT_EQ(readFile(second->point() / "d00" / "sub" / "s.txt"), "s");
    ASSERT_TRUE(std::filesystem::exists(second->point() / "d01" / "keep.txt"));
    ASSERT_TRUE(std::filesystem::exists(first->point() / "d00" / "sub" / "s.txt"));
    scheduler.advance(std::chrono::minutes(16));
    for (int i = 2; i < kFolders; ++i) {
        ASSERT_EQ(readFile(second->point() / folder(i) / "keep.txt"), "k") << folder(i);
    }
    ASSERT_TRUE(shell(first->point(), "printf fresh > d00/new.txt && rm -r d00/sub d01"));
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] {
        const auto all = keys();
        return bytesOf("d00/new.txt") == "fresh" && !all.contains("d01/keep.txt") &&
               !all.contains("d01/") && !all.contains("d00/sub/s.txt") && !all.contains("d00/sub/");
    }));
    scheduler.advance(std::chrono::minutes(16));

    const auto listing = temp.path() / "ls.out";
    ASSERT_TRUE(shell(second->point(), "ls d00 > '" + listing.string() + "'"));
    EXPECT_EQ(readFile(listing), "keep.txt\nnew.txt\n");
    struct stat shown {};
    EXPECT_EQ(::stat((second->point() / "d00" / "new.txt").c_str(), &shown), 0);
    EXPECT_EQ(shown.st_size, 5);
    EXPECT_EQ(readFile(second->point() / "d00" / "new.txt"), "fresh");
    EXPECT_FALSE(shell(second->point(), "ls d01 > '" + listing.string() + "' 2>&1"))
        << readFile(listing);
    ASSERT_TRUE(shell(second->point(), "ls > '" + listing.string() + "'"));
    EXPECT_EQ(readFile(listing).find("d01"), std::string::npos) << readFile(listing);
    EXPECT_FALSE(std::filesystem::exists(second->point() / "d01"));
    EXPECT_FALSE(std::filesystem::exists(second->point() / "d00" / "sub"));
}

INSTANTIATE_TEST_SUITE_P(Peers, TwoMountsTest,
                         ::testing::Values(motoPeer(), s3rverPeer(), gatewayPeer()),
                         [](const auto& info) { return std::string(info.param.name); });

// A file is renamed while its creation is out: a proxy holds the creation's answer until the
// rename was asked for (or a bounded while), then delivers or loses it. The bucket ends with
// the file once, under its last name, and the mount shows the same.
TEST_P(FuseMotoTest, ARenameWhileTheCreationIsOutLeavesTheFileOnceUnderItsLastName) {
    struct Case {
        const char* label;
        const char* prepare;  // in the mount, before the file is made
        const char* move;
        const char* last;  // the key the file ends under
        bool lost;
        int refusedRetries = 0;  // after the lost answer, before the rename
    };
    const std::vector<Case> cases{
        {"in its folder, delivered", "true", "mv a.txt b.txt", "b.txt", false},
        {"in its folder, lost", "true", "mv a.txt b.txt", "b.txt", true},
        {"to another folder, delivered", "mkdir -p there && printf k > there/k", "mv a.txt there/",
         "there/a.txt", false},
        {"to another folder, lost", "mkdir -p there && printf k > there/k", "mv a.txt there/",
         "there/a.txt", true},
        {"to a folder made here, delivered", "true", "mkdir made && mv a.txt made/b.txt",
         "made/b.txt", false},
        {"to a folder made here, lost", "true", "mkdir made && mv a.txt made/b.txt", "made/b.txt",
         true},
        {"in its folder, lost and retried later", "true", "mv a.txt b.txt", "b.txt", true, 3},
    };
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SetUp();  // a bucket of its own
        ++serial;
        struct Hold {
            std::mutex mutex;
            std::condition_variable changed;
            bool reached = false;
            bool released = false;
            bool lose = false;
            bool done = false;
            int toRefuse = 0;
            int refused = 0;
        };
        auto hold = std::make_shared<Hold>();  // outlives the proxy, whose threads read it
        hold->lose = c.lost;
        hold->toRefuse = c.refusedRetries;
        testing::ForwardingProxy proxy(GetParam().endpoint(), testing::MotoServer::signing());
        proxy.after = [hold](const testing::CapturedRequest& request,
                             const testing::PeerResponse&) -> std::optional<testing::FaultReply> {
            if (request.method != "PUT" || !request.path().ends_with("/a.txt")) {
                return std::nullopt;
            }
            std::unique_lock lock(hold->mutex);
            if (hold->done) {
                return std::nullopt;
            }
            hold->done = true;
            hold->reached = true;
            hold->changed.notify_all();
            hold->changed.wait_for(lock, std::chrono::seconds(30), [&] { return hold->released; });
            if (hold->lose) {
                return testing::FaultReply::closeWithoutReply();  // landed, answer lost
            }
            return std::nullopt;
        };
        // The retries of the lost creation are refused, so that the rename comes while the
        // next one waits for its turn: the rename must send the creation itself.
        proxy.before =
            [hold](const testing::CapturedRequest& request) -> std::optional<testing::FaultReply> {
            if (request.method != "PUT" || !request.path().ends_with("/a.txt")) {
                return std::nullopt;
            }
            std::lock_guard lock(hold->mutex);
            if (!hold->done || hold->refused >= hold->toRefuse) {
                return std::nullopt;
            }
            ++hold->refused;
            hold->changed.notify_all();
            return testing::FaultReply::errorDocument(503, "ServiceUnavailable", "not now");
        };
        account.endpoint = proxy.endpoint();
        {
            Mount mount(temp.path() / ("one" + std::to_string(serial)), account, GetParam().secret,
                        nullptr);
            ASSERT_TRUE(mount.ready()) << "no mount";
            ASSERT_TRUE(std::filesystem::is_empty(mount.point()));
            ASSERT_TRUE(shell(mount.point(), c.prepare));
            ASSERT_TRUE(shell(mount.point(), "printf body > a.txt"));
            {
                std::unique_lock lock(hold->mutex);
                ASSERT_TRUE(hold->changed.wait_for(lock, std::chrono::seconds(30), [&] {
                    return hold->reached;
                })) << "the creation never reached the server";
            }
            if (c.refusedRetries > 0) {
                std::unique_lock lock(hold->mutex);
                hold->released = true;
                hold->changed.notify_all();
                ASSERT_TRUE(hold->changed.wait_for(lock, std::chrono::seconds(30), [&] {
                    return hold->refused == hold->toRefuse;
                })) << "the creation was not tried again";
            }
            auto moved =
                std::async(std::launch::async, [&] { return shell(mount.point(), c.move); });
            // The rename may wait for the creation's answer; let it go at the latest then.
            if (c.refusedRetries == 0) {
                moved.wait_for(std::chrono::seconds(5));
            }
            {
                std::lock_guard lock(hold->mutex);
                hold->released = true;
            }
            hold->changed.notify_all();
            EXPECT_TRUE(moved.get());
            const auto onlyLast = [&] {
                int files = 0;
                for (const auto& key : keys()) {
                    files += key.ends_with("a.txt") || key.ends_with("b.txt") ? 1 : 0;
                }
                return files == 1 && bytesOf(c.last) == "body";
            };
            EXPECT_TRUE(within(std::chrono::seconds(30), onlyLast))
                << ::testing::PrintToString(keys());
            EXPECT_EQ(readFile(mount.point() / c.last), "body");
            EXPECT_FALSE(std::filesystem::exists(mount.point() / "a.txt"));
        }
        account.endpoint = GetParam().endpoint();
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, FuseMotoTest, ::testing::Values(motoPeer()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::host
