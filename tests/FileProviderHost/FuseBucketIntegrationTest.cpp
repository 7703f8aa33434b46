// Real FUSE mounts of the real extension over real S3 peers (moto, and s3rver, which checks
// signatures): ordinary shell tools in the mounted folder, with the bucket read back through the
// S3 client after each step, and two mounts of one bucket seeing each other's changes through
// the change poller. Each mount is undone in teardown, also when a step fails.
#include "FuseBucketFixture.hpp"

namespace corvane::host {
namespace {

TEST_P(FuseBucketTest, ShellOperationsReachTheBucket) {
    GetParam().put(bucket, "remote.txt", "from afar");
    Mount mount(temp.path() / "one", account, GetParam().secret, nullptr);
    ASSERT_TRUE(mount.ready()) << "no mount";
    const std::filesystem::path outside = temp.path() / "outside.txt";
    std::ofstream(outside) << "copied in";

    auto bytesAre = [&](const std::string& key, const std::string& bytes) {
        return [&, key, bytes] { return bytesOf(key) == bytes; };
    };
    auto has = [&](std::initializer_list<std::string> wanted) {
        std::set<std::string> set(wanted);
        return [&, set] {
            const auto all = keys();
            for (const auto& key : set) {
                if (!all.contains(key)) {
                    return false;
                }
            }
            return true;
        };
    };
    auto lacks = [&](std::initializer_list<std::string> unwanted) {
        std::set<std::string> set(unwanted);
        return [&, set] {
            for (const auto& key : keys()) {
                for (const auto& prefix : set) {
                    if (key.starts_with(prefix)) {
                        return false;
                    }
                }
            }
            return true;
        };
    };
    auto both = [](std::function<bool()> a, std::function<bool()> b) {
        return [a, b] { return a() && b(); };
    };
    const auto out = temp.path() / "out";
    const struct {
        const char* name;
        std::string command;
        std::function<bool()> reached;
    } steps[] = {
        {"cat of a remote file", "cat remote.txt > '" + out.string() + "'",
         [&] { return readFile(out) == "from afar"; }},
        {"cp in", "cp '" + outside.string() + "' copied.txt", bytesAre("copied.txt", "copied in")},
        {"cp out", "cp copied.txt '" + out.string() + "'",
         [&] { return readFile(out) == "copied in"; }},
        {"mkdir -p", "mkdir -p a/b/c", has({"a/", "a/b/", "a/b/c/"})},
        {"a new file in a new folder", "echo hello > a/b/c/note.txt",
         bytesAre("a/b/c/note.txt", "hello\n")},
        {"mv within a folder", "mv copied.txt renamed.txt",
         both(lacks({"copied.txt"}), bytesAre("renamed.txt", "copied in"))},
        {"mv across folders", "mv renamed.txt a/b/",
         both(lacks({"renamed.txt"}), bytesAre("a/b/renamed.txt", "copied in"))},
        {"safe save: write a temporary, rename it over",
         "printf 'new text' > a/.note.swp && mv -f a/.note.swp a/b/c/note.txt",
         both(bytesAre("a/b/c/note.txt", "new text"), lacks({"a/.note.swp"}))},
        {"touch -d", "touch -d '2020-01-02 03:04:05 UTC' remote.txt",
         [&] {
             try {
                 const auto mtime = client->headObject("remote.txt").mtime();
                 return mtime && static_cast<std::int64_t>(mtime->secondsSince1970()) == 1577934245;
             } catch (const std::exception&) {
                 return false;
             }
         }},
        {"mv of a folder", "mv a/b z",
         both(lacks({"a/b/"}),
              both(bytesAre("z/c/note.txt", "new text"), bytesAre("z/renamed.txt", "copied in")))},
        {"rm", "rm remote.txt", lacks({"remote.txt"})},
        {"rm -r", "rm -r a z", [&] { return keys().empty(); }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(shell(mount.point(), step.command)) << step.command;
        EXPECT_TRUE(within(std::chrono::seconds(20), step.reached)) << "bucket: " << [&] {
            std::string all;
            for (const auto& key : keys()) {
                all += key + " ";
            }
            return all;
        }();
    }
}

TEST_P(FuseBucketTest, TwoMountsOfOneBucketSeeEachOthersChanges) {
    // The poll timers of both mounts run on a manual scheduler: a pass happens when the test
    // moves its time, not after half a minute.
    testing::ManualClock clock;
    testing::ManualScheduler scheduler(clock);
    Mount first(temp.path() / "first", account, GetParam().secret, &scheduler);
    Mount second(temp.path() / "second", account, GetParam().secret, &scheduler);
    ASSERT_TRUE(first.ready() && second.ready()) << "no mount";
    // Both list the root once, so that the poller has a folder to look at.
    ASSERT_TRUE(std::filesystem::is_empty(first.point()));
    ASSERT_TRUE(std::filesystem::is_empty(second.point()));

    auto pollUntil = [&](const std::function<bool()>& condition) {
        return within(std::chrono::seconds(20), [&] {
            scheduler.advance(std::chrono::seconds(31));
            return condition();
        });
    };

    ASSERT_TRUE(shell(first.point(), "echo one > one.txt && mkdir -p docs"));
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return bytesOf("one.txt") == "one\n"; }));
    EXPECT_TRUE(pollUntil([&] {
        return readFile(second.point() / "one.txt") == "one\n" &&
               std::filesystem::is_directory(second.point() / "docs");
    })) << "the second mount sees the first one's file and folder";

    ASSERT_TRUE(shell(second.point(), "printf two > one.txt && rm -r docs"));
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return bytesOf("one.txt") == "two"; }));
    EXPECT_TRUE(pollUntil([&] {
        return readFile(first.point() / "one.txt") == "two" &&
               !std::filesystem::exists(first.point() / "docs");
    })) << "the first mount sees the second one's change and removal";
}

// A folder made in a mount is known there in full, so that mount never lists it, and the poll
// looked only into folders listed lately: what another client put in it never showed, also
// after a restart of the domain process.
TEST_P(FuseBucketTest, AFolderMadeHereShowsWhatOthersPutInIt) {
    testing::ManualClock clock;
    testing::ManualScheduler scheduler(clock);
    Mount first(temp.path() / "first", account, GetParam().secret, &scheduler);
    auto second =
        std::make_unique<Mount>(temp.path() / "second", account, GetParam().secret, &scheduler);
    ASSERT_TRUE(first.ready() && second->ready()) << "no mount";
    ASSERT_TRUE(std::filesystem::is_empty(first.point()));
    ASSERT_TRUE(std::filesystem::is_empty(second->point()));
    auto pollUntil = [&](const std::function<bool()>& condition) {
        return within(std::chrono::seconds(20), [&] {
            scheduler.advance(std::chrono::seconds(31));
            return condition();
        });
    };

    ASSERT_TRUE(shell(second->point(), "mkdir shared"));
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return keys().contains("shared/"); }));
    ASSERT_TRUE(pollUntil([&] { return std::filesystem::is_directory(first.point() / "shared"); }));
    ASSERT_TRUE(shell(first.point(), "echo x > shared/x.txt"));
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return bytesOf("shared/x.txt") == "x\n"; }));
    EXPECT_TRUE(pollUntil([&] { return readFile(second->point() / "shared/x.txt") == "x\n"; }))
        << "the folder's maker sees what the other client put in it";

    second.reset();
    second =
        std::make_unique<Mount>(temp.path() / "second", account, GetParam().secret, &scheduler);
    ASSERT_TRUE(second->ready()) << "no mount after the restart";
    ASSERT_TRUE(shell(first.point(), "echo y > shared/y.txt"));
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return bytesOf("shared/y.txt") == "y\n"; }));
    EXPECT_TRUE(pollUntil([&] { return readFile(second->point() / "shared/y.txt") == "y\n"; }))
        << "and so after a restart";
}

TEST_P(FuseBucketTest, ARemoteSaveWhileALocalEditIsOpenEndsInAConflictedCopy) {
    // One mount holds a file open with writes not yet sent while another client saves the same
    // file: neither save may be lost.
    testing::ManualClock clock;
    testing::ManualScheduler scheduler(clock);
    Mount first(temp.path() / "first", account, GetParam().secret, &scheduler);
    Mount second(temp.path() / "second", account, GetParam().secret, &scheduler);
    ASSERT_TRUE(first.ready() && second.ready()) << "no mount";
    ASSERT_TRUE(std::filesystem::is_empty(first.point()));
    ASSERT_TRUE(std::filesystem::is_empty(second.point()));
    auto pollUntil = [&](const std::function<bool()>& condition) {
        return within(std::chrono::seconds(20), [&] {
            scheduler.advance(std::chrono::seconds(31));
            return condition();
        });
    };

    ASSERT_TRUE(shell(first.point(), "echo base > doc.txt"));
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return bytesOf("doc.txt") == "base\n"; }));
    ASSERT_TRUE(pollUntil([&] { return readFile(second.point() / "doc.txt") == "base\n"; }));

    const int fd = ::open((first.point() / "doc.txt").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "local", 5, 0), 5);
    ASSERT_TRUE(shell(second.point(), "printf remote > doc.txt && echo > marker.txt"));
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return bytesOf("marker.txt") == "\n"; }));
    // The marker was saved after the file: once the first mount shows it, it has taken the
    // remote save of the file too.
    EXPECT_TRUE(pollUntil([&] { return std::filesystem::exists(first.point() / "marker.txt"); }));
    ::close(fd);

    auto conflictedCopy = [&]() -> std::optional<std::string> {
        for (const auto& key : keys()) {
            if (key.starts_with("doc (conflicted copy ")) {
                return bytesOf(key);
            }
        }
        return std::nullopt;
    };
    EXPECT_TRUE(within(std::chrono::seconds(20), [&] { return conflictedCopy() == "local"; }))
        << "the local edit is kept beside the file";
    EXPECT_EQ(bytesOf("doc.txt"), "remote") << "the other client's save stays";
}

TEST_P(TwoMountsTest, OneNameCreatedOnBothKeepsBothFiles) {
    ASSERT_TRUE(shell(first->point(), "printf first > doc.txt"));
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return bytesOf("doc.txt") == "first"; }));
    // The second mount has not polled since: it does not know the name is taken.
    ASSERT_TRUE(shell(second->point(), "printf second > doc.txt"));
    EXPECT_TRUE(within(std::chrono::seconds(20), [&] {
        return conflictedCopyOf("doc") == "second";
    })) << "the second file is kept beside the first";
    EXPECT_EQ(bytesOf("doc.txt"), "first") << "the first file stays";
    for (const Mount* mount : {first.get(), second.get()}) {
        EXPECT_TRUE(pollUntil([&] {
            return readFile(mount->point() / "doc.txt") == "first" &&
                   shownCopyOf(mount->point(), "doc") == "second";
        })) << mount->point();
    }
}

TEST_P(TwoMountsTest, ASafeSaveOrARemovalKeepsASaveMadeElsewhere) {
    ASSERT_TRUE(shell(first->point(), "printf v1 > doc.txt"));
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return bytesOf("doc.txt") == "v1"; }));
    ASSERT_TRUE(pollUntil([&] { return readFile(second->point() / "doc.txt") == "v1"; }));
    // The first mount lists the folder now, so that the looks of its save below come within
    // one poll interval of this one and do not list it again.
    ASSERT_EQ(std::distance(std::filesystem::directory_iterator(first->point()), {}), 1);

    // The second mount saves in place; the first, not having polled since, saves as editors do:
    // a temporary (held open so that it is surely not uploaded yet) renamed over the file.
    ASSERT_TRUE(shell(second->point(), "printf v2 > doc.txt"));
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return bytesOf("doc.txt") == "v2"; }));
    ASSERT_TRUE(shell(first->point(),
                      "exec 3> .doc.txt.tmp && printf mine >&3 && "
                      "mv .doc.txt.tmp doc.txt && exec 3>&-"));
    EXPECT_TRUE(within(std::chrono::seconds(20), [&] { return conflictedCopyOf("doc") == "mine"; }))
        << "the safe save is kept beside the other save";
    EXPECT_EQ(bytesOf("doc.txt"), "v2") << "the other save stays";
    EXPECT_FALSE(keys().contains(".doc.txt.tmp"));
    for (const Mount* mount : {first.get(), second.get()}) {
        EXPECT_TRUE(pollUntil([&] {
            return readFile(mount->point() / "doc.txt") == "v2" &&
                   shownCopyOf(mount->point(), "doc") == "mine" &&
                   !std::filesystem::exists(mount->point() / ".doc.txt.tmp");
        })) << mount->point();
    }

    // A removal of a file saved elsewhere since: the save stays, and shows again.
    ASSERT_TRUE(shell(second->point(), "printf v3 > doc.txt"));
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return bytesOf("doc.txt") == "v3"; }));
    ASSERT_TRUE(shell(first->point(), "rm doc.txt"));
    EXPECT_EQ(bytesOf("doc.txt"), "v3");
    EXPECT_TRUE(within(std::chrono::seconds(20), [&] {
        return readFile(first->point() / "doc.txt") == "v3";
    })) << "the first mount shows the file again";
}

// A rename onto a name the other mount just took, before this mount has seen it: the rename
// fails as onto a taken name, both files stay, and the other file shows here.
TEST_P(TwoMountsTest, ARenameOntoANameTakenElsewhereKeepsBothFiles) {
    ASSERT_TRUE(shell(first->point(), "printf mine > a.txt"));
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return bytesOf("a.txt") == "mine"; }));
    ASSERT_TRUE(shell(second->point(), "printf theirs > b.txt"));
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return bytesOf("b.txt") == "theirs"; }));
    EXPECT_FALSE(shell(first->point(), "mv a.txt b.txt"));
    EXPECT_EQ(bytesOf("a.txt"), "mine");
    EXPECT_EQ(bytesOf("b.txt"), "theirs");
    EXPECT_TRUE(pollUntil([&] {
        return readFile(first->point() / "b.txt") == "theirs" &&
               readFile(first->point() / "a.txt") == "mine";
    }));
}

// A folder of one name made on both sides, each with a file of one name in it and one of its
// own: the second mount's folder is the first one's, and nothing below either goes missing.
TEST_P(TwoMountsTest, OneFolderMadeOnBothKeepsEveryFileInIt) {
    ASSERT_TRUE(
        shell(first->point(), "mkdir proj && printf a1 > proj/a.txt && printf c > proj/c.txt"));
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] {
        return bytesOf("proj/a.txt") == "a1" && bytesOf("proj/c.txt") == "c";
    }));
    ASSERT_TRUE(
        shell(second->point(), "mkdir proj && printf a2 > proj/a.txt && printf b > proj/b.txt"));
    EXPECT_TRUE(within(std::chrono::seconds(20), [&] {
        return conflictedCopyOf("proj/a") == "a2" && bytesOf("proj/b.txt") == "b";
    })) << "the second mount's files are kept";
    EXPECT_EQ(bytesOf("proj/a.txt"), "a1") << "the first mount's file stays";
    for (const Mount* mount : {first.get(), second.get()}) {
        const auto proj = mount->point() / "proj";
        EXPECT_TRUE(pollUntil([&] {
            return readFile(proj / "a.txt") == "a1" && shownCopyOf(proj, "a") == "a2" &&
                   readFile(proj / "b.txt") == "b" && readFile(proj / "c.txt") == "c";
        })) << mount->point();
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, TwoMountsTest,
                         ::testing::Values(motoPeer(), s3rverPeer(), gatewayPeer()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(FuseBucketTest, AKilledDomainProcessLosesNothingAcknowledged) {
    const auto base = temp.path() / "crash";
    prepareDomainProcess(base);
    std::string big(6 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>((i * 7919) >> 5);
    }
    std::ofstream(temp.path() / "big.bin", std::ios::binary) << big;
    const auto within20 = [](const std::function<bool()>& condition) {
        return within(std::chrono::seconds(20), condition);
    };

    {
        SCOPED_TRACE("killed in the middle of an upload");
        auto child = std::make_unique<DomainProcess>(base, "Crash");
        ASSERT_TRUE(child->ready()) << child->log();
        ASSERT_TRUE(shell(child->point(), "cp '" + (temp.path() / "big.bin").string() +
                                              "' big.bin && mkdir -p d && echo one > d/one.txt"
                                              " && echo two > d/two.txt"));
        child->kill();
        child = std::make_unique<DomainProcess>(base, "Crash");
        ASSERT_TRUE(child->ready()) << "the stale mount was not cleaned up: " << child->log();
        EXPECT_TRUE(within20([&] {
            return bytesOf("big.bin") == big && bytesOf("d/one.txt") == "one\n" &&
                   bytesOf("d/two.txt") == "two\n";
        })) << child->log();
        EXPECT_EQ(readFile(child->point() / "big.bin"), big);
    }
    {
        SCOPED_TRACE("killed in the middle of a folder move");
        auto child = std::make_unique<DomainProcess>(base, "Crash");
        ASSERT_TRUE(child->ready()) << child->log();
        ASSERT_TRUE(shell(child->point(), "mv d e"));
        child->kill();
        child = std::make_unique<DomainProcess>(base, "Crash");
        ASSERT_TRUE(child->ready()) << child->log();
        EXPECT_TRUE(within20([&] {
            const auto all = keys();
            return bytesOf("e/one.txt") == "one\n" && bytesOf("e/two.txt") == "two\n" &&
                   !all.contains("d/one.txt") && !all.contains("d/two.txt") && !all.contains("d/");
        })) << child->log();
        // The moved folder's children come back with the recovered move, a moment after the
        // restart; the mount must show them then.
        EXPECT_TRUE(within20([&] { return readFile(child->point() / "e" / "two.txt") == "two\n"; }))
            << child->log();
        EXPECT_FALSE(std::filesystem::exists(child->point() / "d"));
    }
    {
        // The old name used to stay, and a second mv of it answered success with nothing
        // moved, showing the files under both names, only one of which the bucket held.
        SCOPED_TRACE("killed while a folder move copies its objects");
        auto child = std::make_unique<DomainProcess>(base, "Crash");
        ASSERT_TRUE(child->ready()) << child->log();
        constexpr int kFiles = 31;
        ASSERT_TRUE(shell(child->point(), "mkdir m && for i in $(seq 1 " + std::to_string(kFiles) +
                                              "); do echo $i > m/f$i.txt; done"));
        const auto under = [&](const std::string& prefix) {
            int count = 0;
            for (const auto& key : keys()) {
                count += key.starts_with(prefix) && key != prefix ? 1 : 0;
            }
            return count;
        };
        ASSERT_TRUE(within20([&] { return under("m/") == kFiles; })) << child->log();
        std::thread move([&] { shell(child->point(), "mv m n"); });
        const bool copying = within20([&] { return under("n/") > 0; });
        child->kill();
        move.join();
        ASSERT_TRUE(copying) << child->log();
        ASSERT_GT(under("m/"), 0) << "the move ended before the process was killed";

        child = std::make_unique<DomainProcess>(base, "Crash");
        ASSERT_TRUE(child->ready()) << child->log();
        EXPECT_TRUE(within20([&] {
            return std::filesystem::is_directory(child->point() / "n") &&
                   !std::filesystem::exists(child->point() / "m");
        })) << child->log();
        EXPECT_FALSE(shell(child->point(), "mv m p")) << "a folder that is gone was moved";
        EXPECT_TRUE(within20([&] { return under("n/") == kFiles && under("m/") == 0; }))
            << child->log();
        EXPECT_EQ(under("p/"), 0);
        EXPECT_FALSE(keys().contains("p/"));
        EXPECT_FALSE(std::filesystem::exists(child->point() / "p"));
        for (int i = 1; i <= kFiles; ++i) {
            const std::string name = "f" + std::to_string(i) + ".txt";
            EXPECT_EQ(readFile(child->point() / "n" / name), std::to_string(i) + "\n") << name;
            EXPECT_EQ(bytesOf("n/" + name), std::to_string(i) + "\n") << name;
        }
    }
    {
        // A file the bucket has not seen is renamed and dated here only: the process killed
        // before its upload leaves the new name and date in the replica, and only they go up.
        SCOPED_TRACE("killed between a rename of a file not yet uploaded and its upload");
        auto child = std::make_unique<DomainProcess>(base, "Crash");
        ASSERT_TRUE(child->ready()) << child->log();
        // Held open, the file cannot go up before the kill: an open file goes at its last close.
        const int fd =
            ::open((child->point() / "draft.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "draft", 5), 5);
        ASSERT_TRUE(
            shell(child->point(), "mv draft.txt final.txt && touch -d @1500000000 final.txt"));
        child->kill();
        ::close(fd);
        EXPECT_FALSE(keys().contains("draft.txt"));
        EXPECT_FALSE(keys().contains("final.txt"));

        child = std::make_unique<DomainProcess>(base, "Crash");
        ASSERT_TRUE(child->ready()) << child->log();
        EXPECT_TRUE(within20([&] { return bytesOf("final.txt") == "draft"; })) << child->log();
        EXPECT_FALSE(keys().contains("draft.txt"));
        struct stat st {};
        ASSERT_EQ(::stat((child->point() / "final.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, 1500000000);
    }
}

TEST_P(FuseBucketTest, AFileRemovedDuringItsFirstUploadLeavesNothingInTheBucket) {
    // A database's rollback journal lives for moments: copied in, then removed while its
    // upload runs. Left in the bucket, it comes back on a fresh mount and rolls the database
    // back.
    Mount mount(temp.path() / "one", account, GetParam().secret, nullptr);
    ASSERT_TRUE(mount.ready()) << "no mount";
    std::ofstream(temp.path() / "journal", std::ios::binary) << std::string(4 * 1024 * 1024, 'j');
    for (const char* pause : {"0.02", "0.03", "0.04", "0.05"}) {
        SCOPED_TRACE(pause);
        ASSERT_TRUE(shell(mount.point(), "cp '" + (temp.path() / "journal").string() +
                                             "' db-journal && sleep " + pause +
                                             " && rm db-journal"));
        // The removal returns once the bucket has it.
        EXPECT_FALSE(keys().contains("db-journal"));
    }
    EXPECT_TRUE(std::filesystem::is_empty(mount.point()));
}

// Regression: after `mv` of a folder, a file in it that went up in parts could not be read
// (EIO) until the domain process restarted: the copies' new ETags never reached the moved rows,
// and the fetch refused the object it found for the version the mount asked for.
TEST_P(FuseMotoTest, FilesUploadedInPartsReadAfterTheirFolderMoved) {
    Mount mount(temp.path() / "one", account, GetParam().secret, nullptr);
    ASSERT_TRUE(mount.ready()) << "no mount";
    auto pattern = [](std::size_t size, unsigned seed) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<char>(((i + seed) * 7919) >> 7);
        }
        return bytes;
    };
    const std::string big = pattern(20 * 1024 * 1024, 1);
    const std::string small = pattern(4 * 1024 * 1024, 2);
    std::ofstream(temp.path() / "f20.bin", std::ios::binary) << big;
    std::ofstream(temp.path() / "f4.bin", std::ios::binary) << small;
    ASSERT_TRUE(shell(mount.point(), "mkdir fm1 && cp '" + (temp.path() / "f20.bin").string() +
                                         "' '" + (temp.path() / "f4.bin").string() + "' fm1/"));
    ASSERT_TRUE(within(std::chrono::seconds(60), [&] {
        return bytesOf("fm1/f20.bin") == big && bytesOf("fm1/f4.bin") == small;
    }));
    // Uploaded files leave the local cache a moment later; reading them again then downloads.
    const auto contents = temp.path() / "one" / "state" / "replica" / "contents";
    ASSERT_TRUE(within(std::chrono::seconds(30), [&] {
        return std::filesystem::is_empty(contents);
    })) << "the uploaded files were not evicted";

    ASSERT_TRUE(shell(mount.point(), "mv fm1 fm2"));
    EXPECT_EQ(readFile(mount.point() / "fm2" / "f20.bin"), big);
    EXPECT_EQ(readFile(mount.point() / "fm2" / "f4.bin"), small);
}

// Moving an account to another bucket while a file waited for its upload: the folder kept
// listing the old bucket's files for a poll interval, and the waiting file went up into the new
// bucket.
TEST_P(FuseMotoTest, AnAccountMovedToAnotherBucketShowsItAtOnceAndCarriesNoWaitingFileThere) {
    const std::string other = bucket + "-moved";
    GetParam().createBucket(other);
    GetParam().put(bucket, "old.txt", "old");
    GetParam().put(other, "new.txt", "new");
    const auto base = temp.path() / "moved";
    {
        Mount mount(base, account, GetParam().secret, nullptr);
        ASSERT_TRUE(mount.ready()) << "no mount";
        EXPECT_EQ(readFile(mount.point() / "old.txt"), "old");
    }
    {
        // Written while the server was out of reach: it still waits for its upload.
        Replica replica(base / "state" / "replica");
        const auto draft = replica.insertLocal(kRootInode, "draft.txt", false, platform::Date(1));
        ASSERT_TRUE(draft);
        std::ofstream(replica.contentsPath(*draft)) << "draft";
        replica.setSize(*draft, 5);
        replica.setMaterialised(*draft, true);
    }
    auto moved = account;
    moved.bucket = other;
    Mount mount(base, moved, GetParam().secret, nullptr);
    ASSERT_TRUE(mount.ready()) << "no mount";
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(mount.point())) {
        names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{"new.txt"}));
    EXPECT_EQ(readFile(mount.point() / "new.txt"), "new");
    // The waiting file is kept aside, where the log says, and never served or sent.
    Replica kept(base / "state" / "replica-kept-1");
    EXPECT_EQ(kept.pendingFileCount(), 1);
    S3HTTPClient otherClient(moved, GetParam().secret);
    const auto listed = otherClient.listObjects("", std::nullopt, std::nullopt, 1000);
    ASSERT_EQ(listed.objects.size(), 1u);
    EXPECT_EQ(listed.objects[0].key, "new.txt");
}

// Issue: with the server paused, `mv` of a folder made here and `rm` of a file in it waited
// for the folder's creation for as long as the pause lasted, and a SIGTERM did not end them.
TEST_P(FuseMotoTest, WhatExistsOnlyHereIsRenamedAndRemovedWhileTheServerIsPaused) {
    Mount mount(temp.path() / "one", account, GetParam().secret, nullptr);
    ASSERT_TRUE(mount.ready()) << "no mount";
    // Listed while the server answers.
    ASSERT_TRUE(std::filesystem::is_empty(mount.point()));
    {
        PausedMoto paused;
        ASSERT_TRUE(paused.paused()) << "moto could not be stopped";
        ASSERT_TRUE(shell(mount.point(),
                          "mkdir made && printf x > made/gone.txt && printf y > made/kept.txt"));
        ASSERT_TRUE(within(std::chrono::seconds(20), [&] {
            return requestHeldAt(GetParam().endpoint());
        })) << "the folder's creation never reached the server";
        EXPECT_TRUE(shell(mount.point(),
                          "timeout 10 rm made/gone.txt && timeout 10 mv made renamed"
                          " && timeout 10 mv renamed/kept.txt renamed/final.txt"))
            << "waited for the server";
        paused.resume();
    }
    const std::set<std::string> expected{"renamed/", "renamed/final.txt"};
    EXPECT_TRUE(within(std::chrono::seconds(60), [&] { return keys() == expected; }))
        << ::testing::PrintToString(keys());
    EXPECT_EQ(bytesOf("renamed/final.txt"), "y");
    EXPECT_EQ(readFile(mount.point() / "renamed" / "final.txt"), "y");
    EXPECT_FALSE(std::filesystem::exists(mount.point() / "made"));
}

// Issue: `rmdir` of a folder whose creation reached the server but whose answer did not (a
// time-out) deleted nothing, and the folder came back in the bucket and the mount. Between the
// mount and moto, a proxy loses the answer to the folder's first creation and refuses the
// creations that follow until the rmdir comes.
TEST_P(FuseMotoTest, AFolderRemovedAfterItsCreationsAnswerWasLostIsNotLeftInTheBucket) {
    std::atomic<bool> lost = false;
    std::atomic<bool> removing = false;
    const std::string moto = GetParam().endpoint();
    const auto lower = [](std::string text) {
        for (char& c : text) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return text;
    };
    const std::set<std::string> framing{"host", "content-length", "transfer-encoding", "connection",
                                        "expect"};
    testing::FaultServer proxy;
    proxy.setHandler([&](const testing::CapturedRequest& request) {
        const bool creation = request.method == "PUT" && request.path().ends_with("/made/");
        if (creation && lost && !removing) {
            return testing::FaultReply::errorDocument(503, "ServiceUnavailable", "not now");
        }
        testing::PeerHeaders headers;
        for (const auto& [name, value] : request.headers) {
            if (!framing.contains(lower(name))) {
                headers.emplace_back(name, value);
            }
        }
        const testing::PeerResponse reply =
            testing::peerRequest(request.method, moto + request.target, headers, request.body);
        if (creation && !lost.exchange(true)) {
            return testing::FaultReply::closeWithoutReply();  // landed, answer lost
        }
        testing::FaultHeaders back;
        for (const auto& [name, value] : reply.headers) {
            if (!framing.contains(lower(name))) {
                back.emplace_back(name, value);
            }
        }
        return testing::FaultReply::respond(static_cast<int>(reply.status), reply.body, back);
    });
    account.endpoint = proxy.endpoint();
    Mount mount(temp.path() / "one", account, GetParam().secret, nullptr);
    ASSERT_TRUE(mount.ready()) << "no mount";
    ASSERT_TRUE(std::filesystem::is_empty(mount.point()));
    ASSERT_TRUE(shell(mount.point(), "mkdir made"));
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return lost.load(); }));
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return keys().contains("made/"); }));

    removing = true;
    EXPECT_TRUE(shell(mount.point(), "rmdir made"));
    EXPECT_TRUE(within(std::chrono::seconds(20), [&] { return !keys().contains("made/"); }))
        << "back in the bucket";
    EXPECT_FALSE(std::filesystem::exists(mount.point() / "made"));
}

// A file closed and waiting in the upload queue is renamed, dated and another one removed; the
// process is killed before any of them reached the server. Settled in the replica alone, the
// changes must survive the kill: the restarted process sends the file once, under its last name
// and date, and nothing of the old name or of the removed file.
TEST_P(FuseMotoTest, AKilledDomainProcessSendsAQueuedFileUnderItsLastNameOnly) {
    const auto base = temp.path() / "crash";
    prepareDomainProcess(base);
    // One body at a time gives two upload workers: two files held at the paused server take
    // them, and every later file waits in the queue.
    TransferSettingsStore::save(base / "container", TransferSettings{1});
    const std::size_t workers = 2;
    const auto uploadsRunning = [&] { return uploadsRunningIn(base); };
    const auto within20 = [](const std::function<bool()>& condition) {
        return within(std::chrono::seconds(20), condition);
    };
    constexpr std::int64_t kDate = 1000000000;  // 2001-09-09 01:46:40 UTC

    auto child = std::make_unique<DomainProcess>(base, "Crash");
    ASSERT_TRUE(child->ready()) << child->log();
    // Listed while the server answers: the folder is known before the pause.
    ASSERT_TRUE(std::filesystem::is_empty(child->point()));
    {
        PausedMoto paused;
        ASSERT_TRUE(paused.paused()) << "moto could not be stopped";
        ASSERT_TRUE(shell(child->point(), "echo one > held-1.txt && echo two > held-2.txt"));
        ASSERT_TRUE(within20([&] { return uploadsRunning() == workers; }))
            << "the held files did not take every worker: " << uploadsRunning() << "\n"
            << child->log();
        // A rename or removal waits for an upload that runs: each step returning at all shows
        // that the file was still queued.
        ASSERT_TRUE(shell(child->point(),
                          "printf draft > draft.txt && timeout 10 mv draft.txt final.txt"
                          " && timeout 10 touch -d '@" +
                              std::to_string(kDate) +
                              "' final.txt"
                              " && printf gone > gone.txt && timeout 10 rm gone.txt"
                              " && timeout 10 mkdir -p tmpdir/sub && printf deep > tmpdir/sub/d.txt"
                              " && timeout 10 mv tmpdir finaldir && timeout 10 mkdir emptydir"
                              " && timeout 10 mkdir gonedir && timeout 10 rmdir gonedir"))
            << child->log();
        EXPECT_EQ(uploadsRunning(), workers) << "a queued file started its upload";
        EXPECT_FALSE(std::filesystem::exists(child->point() / "draft.txt"));
        EXPECT_TRUE(std::filesystem::exists(child->point() / "finaldir" / "sub" / "d.txt"));
        EXPECT_FALSE(std::filesystem::exists(child->point() / "gone.txt"));
        child->kill();
        // Whatever the killed process had sent lands now.
        paused.resume();
    }

    child = std::make_unique<DomainProcess>(base, "Crash");
    ASSERT_TRUE(child->ready()) << child->log();
    const std::set<std::string> expected{"held-1.txt", "held-2.txt",    "final.txt",
                                         "finaldir/",  "finaldir/sub/", "finaldir/sub/d.txt",
                                         "emptydir/"};
    EXPECT_TRUE(within20([&] {
        return bytesOf("final.txt") == "draft" && bytesOf("held-1.txt") == "one\n" &&
               bytesOf("held-2.txt") == "two\n" && bytesOf("finaldir/sub/d.txt") == "deep" &&
               keys().contains("emptydir/");
    })) << child->log();
    EXPECT_EQ(keys(), expected) << child->log();
    std::optional<std::int64_t> remoteDate;
    try {
        if (const auto mtime = client->headObject("final.txt").mtime()) {
            remoteDate = static_cast<std::int64_t>(mtime->secondsSince1970());
        }
    } catch (const std::exception& error) {
        ADD_FAILURE() << "HEAD final.txt: " << error.what();
    }
    EXPECT_EQ(remoteDate, kDate);
    child.reset();

    // A mount that starts from the bucket alone shows the same.
    Mount fresh(temp.path() / "fresh", account, GetParam().secret, nullptr);
    ASSERT_TRUE(fresh.ready()) << "no fresh mount";
    std::set<std::string> shown;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(fresh.point())) {
        shown.insert(entry.path().lexically_relative(fresh.point()).string() +
                     (entry.is_directory() ? "/" : ""));
    }
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(readFile(fresh.point() / "final.txt"), "draft");
    struct stat st {};
    ASSERT_EQ(::stat((fresh.point() / "final.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, kDate);
}

// A safe save while the server does not answer, and the process killed right after: a rename
// over a file is one change, so the restarted process sends the new bytes as that file's
// contents, and the bucket and the mount agree, with nothing under the temporary name.
TEST_P(FuseMotoTest, ASafeSaveCutShortByAKillEndsAlikeInTheMountAndTheBucket) {
    const auto base = temp.path() / "crash";
    prepareDomainProcess(base);
    // One body at a time gives two upload workers: two files held at the paused server take
    // them, and every later upload waits in the queue.
    TransferSettingsStore::save(base / "container", TransferSettings{1});
    const std::size_t workers = 2;
    const auto uploadsRunning = [&] { return uploadsRunningIn(base); };
    GetParam().put(bucket, "doc.txt", "old");

    auto child = std::make_unique<DomainProcess>(base, "Crash");
    ASSERT_TRUE(child->ready()) << child->log();
    ASSERT_EQ(readFile(child->point() / "doc.txt"), "old");
    {
        PausedMoto paused;
        ASSERT_TRUE(paused.paused()) << "moto could not be stopped";
        ASSERT_TRUE(shell(child->point(), "echo one > held-1.txt && echo two > held-2.txt"));
        ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return uploadsRunning() == workers; }))
            << child->log();
        EXPECT_TRUE(
            shell(child->point(), "printf new > .doc.tmp && timeout 10 mv .doc.tmp doc.txt"))
            << "the rename waited for the server";
        child->kill();
        // Whatever the killed process had sent lands now.
        paused.resume();
    }

    child = std::make_unique<DomainProcess>(base, "Crash");
    ASSERT_TRUE(child->ready()) << child->log();
    EXPECT_TRUE(within(std::chrono::seconds(20), [&] {
        return bytesOf("doc.txt") == "new" && bytesOf("held-1.txt") == "one\n" &&
               bytesOf("held-2.txt") == "two\n";
    })) << child->log();
    EXPECT_EQ(keys(), (std::set<std::string>{"doc.txt", "held-1.txt", "held-2.txt"}));
    EXPECT_EQ(readFile(child->point() / "doc.txt"), "new");
    EXPECT_FALSE(std::filesystem::exists(child->point() / ".doc.tmp"));
}

INSTANTIATE_TEST_SUITE_P(Peers, FuseMotoTest, ::testing::Values(motoPeer()),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Peers, FuseBucketTest,
                         ::testing::Values(motoPeer(), s3rverPeer(), gatewayPeer()),
                         [](const auto& info) { return std::string(info.param.name); });

// Cases that need keys exactly as written ("./" and "../" inside a key), which only moto keeps.
class FuseMotoBucketTest : public FuseBucketTest {
  protected:
    void putExactly(const std::string& key, const std::string& bytes) {
        client->putObject(key, bytes, std::nullopt, {}, nullptr);
    }
};

// A mount showed these folders as empty and its rmdir deleted every key below them.
TEST_P(FuseMotoBucketTest, ARemovedFolderTakesNothingTheMountDidNotShow) {
    const std::string longName(300, 'n');
    const std::set<std::string> hidden{"x/./y.txt", "dotdir/../z.txt", "long/" + longName};
    for (const auto& key : hidden) {
        putExactly(key, "kept");
    }
    putExactly("shown/a.txt", "a");
    Mount mount(temp.path() / "one", account, GetParam().secret, nullptr);
    ASSERT_TRUE(mount.ready()) << "no mount";
    for (const char* folder : {"x", "dotdir", "long"}) {
        SCOPED_TRACE(folder);
        EXPECT_TRUE(std::filesystem::is_empty(mount.point() / folder));
        errno = 0;
        EXPECT_EQ(::rmdir((mount.point() / folder).c_str()), -1);
        EXPECT_EQ(errno, ENOTEMPTY);
        EXPECT_TRUE(std::filesystem::is_directory(mount.point() / folder));
    }
    for (const auto& key : hidden) {
        EXPECT_EQ(bytesOf(key), "kept") << key;
    }

    // rm -r removes what it was shown, then the folder, which is empty by then.
    ASSERT_TRUE(shell(mount.point(), "rm -r shown"));
    EXPECT_FALSE(keys().contains("shown/a.txt"));
    EXPECT_FALSE(std::filesystem::exists(mount.point() / "shown"));

    // A folder move takes the keys it cannot show along: nothing is lost.
    ASSERT_TRUE(shell(mount.point(), "mv x moved"));
    EXPECT_EQ(bytesOf("moved/./y.txt"), "kept");
    EXPECT_FALSE(keys().contains("x/./y.txt"));
}

// Such names were uploaded and then never listed by any mount.
TEST_P(FuseMotoBucketTest, NamesNoMountCouldListAreRefused) {
    putExactly("a.txt", "a");
    Mount mount(temp.path() / "one", account, GetParam().secret, nullptr);
    ASSERT_TRUE(mount.ready()) << "no mount";
    const std::filesystem::path tooLong = mount.point() / std::string(256, 'l');
    const std::filesystem::path shown = mount.point() / "a.txt";
    struct stat st {};
    // Every call that names a too-long name says so, as create did: lookups used to answer
    // "No such file or directory".
    const struct {
        const char* name;
        std::function<int()> call;
    } cases[] = {
        {"create", [&] { return ::open(tooLong.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644); }},
        {"mkdir", [&] { return ::mkdir(tooLong.c_str(), 0755); }},
        {"rename", [&] { return ::rename(shown.c_str(), tooLong.c_str()); }},
        {"lookup", [&] { return ::stat(tooLong.c_str(), &st); }},
        {"unlink", [&] { return ::unlink(tooLong.c_str()); }},
        {"rmdir", [&] { return ::rmdir(tooLong.c_str()); }},
        {"truncate", [&] { return ::truncate(tooLong.c_str(), 0); }},
        {"rename from", [&] { return ::rename(tooLong.c_str(), shown.c_str()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        const int result = c.call();
        if (result >= 0 && std::string(c.name) == "create") {
            ::close(result);
        }
        EXPECT_EQ(result, -1);
        EXPECT_EQ(errno, ENAMETOOLONG);
    }
    EXPECT_EQ(keys(), std::set<std::string>{"a.txt"});

    // The longest name that is allowed goes up and is listed again by a fresh mount.
    const std::string longest(255, 'm');
    ASSERT_TRUE(shell(mount.point(), "echo m > " + longest + " && mkdir " + std::string(255, 'd')));
    EXPECT_TRUE(within(std::chrono::seconds(20), [&] {
        return bytesOf(longest) == "m\n" && keys().contains(std::string(255, 'd') + "/");
    }));
    Mount second(temp.path() / "two", account, GetParam().secret, nullptr);
    ASSERT_TRUE(second.ready()) << "no second mount";
    EXPECT_EQ(readFile(second.point() / longest), "m\n");
    EXPECT_TRUE(std::filesystem::is_directory(second.point() / std::string(255, 'd')));
}

// Links were answered "Function not implemented", which tar reports as a bug in the file system.
TEST_P(FuseMotoBucketTest, LinksAreRefusedAsByFileSystemsWithoutThem) {
    putExactly("a.txt", "a");
    Mount mount(temp.path() / "one", account, GetParam().secret, nullptr);
    ASSERT_TRUE(mount.ready()) << "no mount";
    const auto a = mount.point() / "a.txt";
    const struct {
        const char* name;
        std::filesystem::path made;
        std::function<int()> call;
    } cases[] = {
        {"symbolic", mount.point() / "s",
         [&] { return ::symlink("a.txt", (mount.point() / "s").c_str()); }},
        {"hard", mount.point() / "h",
         [&] { return ::link(a.c_str(), (mount.point() / "h").c_str()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(errno, EPERM);
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(c.made)));
    }
    EXPECT_EQ(keys(), std::set<std::string>{"a.txt"});
}

// A size the replica's file system cannot hold failed with EIO, after the file was downloaded
// and marked as changed.
TEST_P(FuseMotoBucketTest, ASizeTheReplicaCannotHoldIsRefusedBeforeAnythingMoves) {
    putExactly("a.txt", "a");
    Mount mount(temp.path() / "one", account, GetParam().secret, nullptr);
    ASSERT_TRUE(mount.ready()) << "no mount";
    const auto a = mount.point() / "a.txt";
    errno = 0;
    EXPECT_EQ(::truncate(a.c_str(), 999'999'999'999'999), -1);
    EXPECT_EQ(errno, EFBIG);
    EXPECT_EQ(std::filesystem::file_size(a), 1u);
    const auto contents = temp.path() / "one" / "state" / "replica" / "contents";
    EXPECT_TRUE(!std::filesystem::exists(contents) || std::filesystem::is_empty(contents))
        << "downloaded for nothing";

    // A size it can hold still works.
    EXPECT_EQ(::truncate(a.c_str(), 3), 0) << std::strerror(errno);
    EXPECT_EQ(std::filesystem::file_size(a), 3u);
    EXPECT_TRUE(within(std::chrono::seconds(20),
                       [&] { return bytesOf("a.txt") == std::string("a\0\0", 3); }));
}

// Exchanging two names is not a rename: taken as one, it would delete the target.
TEST_P(FuseMotoBucketTest, RenameFlagsKeepTheirMeaning) {
    putExactly("a.txt", "a");
    putExactly("b.txt", "b");
    Mount mount(temp.path() / "one", account, GetParam().secret, nullptr);
    ASSERT_TRUE(mount.ready()) << "no mount";
    const auto a = mount.point() / "a.txt";
    const auto b = mount.point() / "b.txt";
    errno = 0;
    EXPECT_EQ(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(readFile(a), "a");
    EXPECT_EQ(readFile(b), "b");
    EXPECT_EQ(bytesOf("a.txt"), "a");
    EXPECT_EQ(bytesOf("b.txt"), "b");

    const auto c = mount.point() / "c.txt";
    EXPECT_EQ(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, c.c_str(), RENAME_NOREPLACE), 0);
    EXPECT_EQ(keys(), (std::set<std::string>{"b.txt", "c.txt"}));
    EXPECT_EQ(bytesOf("c.txt"), "a");
}

INSTANTIATE_TEST_SUITE_P(Moto, FuseMotoBucketTest, ::testing::Values(motoPeer()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::host
