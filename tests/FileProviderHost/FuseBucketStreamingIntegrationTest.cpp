// Cold reads through a real mount while their download still arrives: the open answers once the
// reply has begun with the size the kernel was told, and each read gets its bytes as they come.
// A reply cut short goes on from the next attempt when it brings the same version, and ends the
// read with EIO when it brings another; a reader killed while it waits leaves a usable mount.
#include "StreamingMount.hpp"

namespace corvane::host {
namespace {

// A file of a few MiB nobody here read, its reply held after its first MiB: the open answers and
// the first bytes read, with the object's size and stored date, while the rest is still held;
// once released, the file reads whole and is here, read again with the server refusing.
TEST_P(FuseBucketStreamingTest, AColdFileReadsWhileItsDownloadIsHeld) {
    const std::string object = patterned(kObjectSize, 1);
    putObject(bucket, "big.bin", object);
    HoldingProxy proxy(bucket, "big.bin", kMiB);
    const auto base = temp.path() / "one";
    const auto mount = mountThrough(proxy, base);
    ASSERT_TRUE(mount->ready()) << "no mount";
    const auto file = mount->point() / "big.bin";
    ASSERT_EQ(std::filesystem::file_size(file), kObjectSize);

    Reader reader(file, 64 * kKiB, [&] { proxy.release(); });
    ASSERT_TRUE(reader.begun()) << "the open waited for the whole download";
    ASSERT_EQ(reader.error, 0) << std::strerror(reader.error);
    EXPECT_TRUE(proxy.holding(kHeldBound)) << "the reply was not held while the file was read";
    EXPECT_TRUE(sameBytes(reader.bytes, object.substr(0, 64 * kKiB)));
    struct stat shown {};
    ASSERT_EQ(::stat(file.c_str(), &shown), 0) << std::strerror(errno);
    EXPECT_EQ(shown.st_size, static_cast<off_t>(kObjectSize));
    EXPECT_EQ(shown.st_mtim.tv_sec, std::stol(kStoredDate)) << "the object's stored date";
    EXPECT_TRUE(proxy.holding(kHeldBound)) << "the reply was not held while the file was read";

    proxy.release();
    reader.goOn();
    ASSERT_TRUE(reader.ended());
    EXPECT_EQ(reader.error, 0) << std::strerror(reader.error);
    EXPECT_TRUE(sameBytes(reader.bytes, object));
    ASSERT_EQ(::stat(file.c_str(), &shown), 0) << std::strerror(errno);
    EXPECT_EQ(shown.st_size, static_cast<off_t>(kObjectSize));
    EXPECT_EQ(shown.st_mtim.tv_sec, std::stol(kStoredDate));

    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return noDownloadIn(base); }));
    proxy.refuse();
    EXPECT_TRUE(sameBytes(readFile(file), object)) << "the file was not kept here";
    EXPECT_EQ(proxy.getsOfKey(), 1);
}

// A reply cut short after the open answered and the first bytes were read, and tried again by the
// extension: the same version goes on where the reader is, and the reader gets the object whole;
// another version, put between the cut and the next attempt, ends the read with EIO, never with
// bytes of both, and a later open reads that version whole, whatever its size.
TEST_P(FuseBucketStreamingTest, AReplyCutShortGoesOnWithTheSameVersionOnly) {
    struct Case {
        const char* name;
        std::optional<std::size_t> replacedBy;  // the size of the version put after the cut
    };
    for (const Case& c :
         {Case{"same", std::nullopt}, Case{"replaced", kObjectSize},
          Case{"replaced-longer", kObjectSize + 100 * kKiB}, Case{"replaced-shorter", 3 * kMiB}}) {
        SCOPED_TRACE(c.name);
        const std::string key = std::string(c.name) + ".bin";
        const std::string first = patterned(kObjectSize, 1);
        const std::string second = c.replacedBy ? patterned(*c.replacedBy, 2) : first;
        putObject(bucket, key, first);
        HoldingProxy proxy(bucket, key, kMiB, 2 * kMiB + 4321, [&] {
            if (c.replacedBy) {
                putObject(bucket, key, second);
            }
        });
        const auto mount = mountThrough(proxy, temp.path() / c.name);
        ASSERT_TRUE(mount->ready()) << "no mount";
        const auto file = mount->point() / key;
        ASSERT_EQ(std::filesystem::file_size(file), kObjectSize);
        {
            Reader reader(file, 64 * kKiB, [&] { proxy.release(); });
            ASSERT_TRUE(reader.begun()) << "the open waited for the whole download";
            ASSERT_EQ(reader.error, 0) << std::strerror(reader.error);
            EXPECT_TRUE(proxy.holding(kHeldBound))
                << "the reply was not held while the file was read";
            proxy.release();  // the rest of the reply, up to the cut; then its connection closes
            reader.goOn();
            ASSERT_TRUE(reader.ended());
            if (c.replacedBy) {
                EXPECT_EQ(reader.error, EIO) << std::strerror(reader.error);
                EXPECT_LT(reader.bytes.size(), kObjectSize);
                EXPECT_TRUE(sameBytes(reader.bytes, first.substr(0, reader.bytes.size())));
            } else {
                EXPECT_EQ(reader.error, 0) << std::strerror(reader.error);
                EXPECT_TRUE(sameBytes(reader.bytes, first));
            }
        }
        EXPECT_TRUE(sameBytes(readFile(file), second));
        EXPECT_EQ(std::filesystem::file_size(file), second.size());
        EXPECT_EQ(proxy.getsOfKey(), 2);
    }
}

// A reader that closes the file while the rest of the reply is held gives up its share of the
// download, which goes on to its end all the same, alone or beside another reader or an open to
// write that waits for the whole file: the file is here afterwards, fetched once.
TEST_P(FuseBucketStreamingTest, AReaderClosingEarlyKeepsTheDownloadGoing) {
    struct Case {
        const char* name;
        std::optional<int> otherOpen;  // flags of an open made first, which stays
    };
    for (const Case& c : {Case{"alone", std::nullopt}, Case{"beside-a-reader", O_RDONLY},
                          Case{"beside-a-writer", O_RDWR}}) {
        SCOPED_TRACE(c.name);
        const std::string key = std::string(c.name) + ".bin";
        const std::string object = patterned(kObjectSize, 3);
        putObject(bucket, key, object);
        HoldingProxy proxy(bucket, key, kMiB);
        const auto base = temp.path() / c.name;
        const auto mount = mountThrough(proxy, base);
        ASSERT_TRUE(mount->ready()) << "no mount";
        const auto file = mount->point() / key;
        ASSERT_EQ(std::filesystem::file_size(file), kObjectSize);

        std::unique_ptr<Reader> other;
        if (c.otherOpen) {
            other = std::make_unique<Reader>(
                file, 64 * kKiB, [&] { proxy.release(); }, *c.otherOpen);
            // Its open is waiting for the download, or reading it, once the reply is held.
            ASSERT_TRUE(proxy.holding(std::chrono::seconds(20)));
        }
        {
            Reader early(file, 64 * kKiB, [&] { proxy.release(); });
            ASSERT_TRUE(early.begun()) << "the open waited for the whole download";
            ASSERT_EQ(early.error, 0) << std::strerror(early.error);
            EXPECT_TRUE(sameBytes(early.bytes, object.substr(0, 64 * kKiB)));
            early.stop();
            ASSERT_TRUE(early.ended());
        }
        EXPECT_TRUE(proxy.holding(kHeldBound)) << "the download was not held";
        EXPECT_FALSE(noDownloadIn(base)) << "the download was cancelled";
        proxy.release();
        if (other) {
            ASSERT_TRUE(other->begun());
            other->goOn();
            ASSERT_TRUE(other->ended());
            EXPECT_EQ(other->error, 0) << std::strerror(other->error);
            EXPECT_TRUE(sameBytes(other->bytes, object));
        }
        ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return noDownloadIn(base); }));
        proxy.refuse();
        EXPECT_TRUE(sameBytes(readFile(file), object)) << "the download was not kept";
        EXPECT_EQ(proxy.getsOfKey(), 1);
    }
}

void takeSignal(int) {}

// A reader waiting for held bytes gets a signal: `cat` killed by Ctrl-C or SIGKILL ends, and its
// download with it; a thread whose handler does not restart calls either gets EINTR or, as from a
// local disk, its bytes once they come. Meanwhile the mount answers, the held download ends once
// released (done, or cancelled and fetched again), and the file then reads whole.
TEST_P(FuseBucketStreamingTest, AReaderSignalledWhileItWaitsLeavesAUsableMount) {
    struct Case {
        const char* name;
        int signal;
        bool thread;  // else a `cat` of its own
    };
    const std::string small = "small and cold\n";
    putObject(bucket, "small.txt", small);
    for (const Case& c : {Case{"cat-sigint", SIGINT, false}, Case{"cat-sigkill", SIGKILL, false},
                          Case{"thread-sigusr1", SIGUSR1, true}}) {
        SCOPED_TRACE(c.name);
        const std::string key = std::string(c.name) + ".bin";
        const std::string object = patterned(kObjectSize, 4);
        putObject(bucket, key, object);
        HoldingProxy proxy(bucket, key, kMiB);
        const auto base = temp.path() / c.name;
        const auto mount = mountThrough(proxy, base);
        ASSERT_TRUE(mount->ready()) << "no mount";
        const auto file = mount->point() / key;
        ASSERT_EQ(std::filesystem::file_size(file), kObjectSize);

        std::unique_ptr<Reader> reader;
        struct sigaction previous {};
        pid_t cat = -1;
        if (c.thread) {
            struct sigaction action {};
            action.sa_handler = takeSignal;  // no SA_RESTART
            sigemptyset(&action.sa_mask);
            ASSERT_EQ(::sigaction(c.signal, &action, &previous), 0);
            // Asks for more than is there: it sleeps in a read after the first MiB.
            reader = std::make_unique<Reader>(file, 2 * kMiB, [&] { proxy.release(); });
            ASSERT_TRUE(within(std::chrono::seconds(20), [&] {
                return sleepsAfterReading(reader->task(), kMiB);
            })) << "the reader never waited";
            ASSERT_EQ(::pthread_kill(reader->thread(), c.signal), 0);
        } else {
            const std::string target = file.string();
            std::vector<char*> argv{const_cast<char*>("cat"), const_cast<char*>(target.c_str()),
                                    nullptr};
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            posix_spawnattr_t attributes;
            posix_spawnattr_init(&attributes);
            sigset_t defaults;
            sigemptyset(&defaults);
            sigaddset(&defaults, SIGINT);
            posix_spawnattr_setsigdefault(&attributes, &defaults);
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
            const int spawned =
                ::posix_spawnp(&cat, "cat", &actions, &attributes, argv.data(), environ);
            posix_spawnattr_destroy(&attributes);
            posix_spawn_file_actions_destroy(&actions);
            ASSERT_EQ(spawned, 0);
            const bool waited = within(std::chrono::seconds(20), [&] {
                return sleepsAfterReading("/proc/" + std::to_string(cat), kMiB);
            });
            ::kill(cat, c.signal);
            const bool ended = within(std::chrono::seconds(20),
                                      [&] { return ::waitpid(cat, nullptr, WNOHANG) == cat; });
            if (!ended) {
                proxy.release();
                ::waitpid(cat, nullptr, 0);
            }
            ASSERT_TRUE(waited) << "cat never waited";
            ASSERT_TRUE(ended) << "cat waited on after its signal";
            // Its close stops the download, which nobody else wants, while the reply is held.
            EXPECT_TRUE(within(std::chrono::seconds(20), [&] { return noDownloadIn(base); }))
                << "the download went on after its reader was gone";
        }

        const auto out = temp.path() / (std::string(c.name) + ".out");
        EXPECT_TRUE(shell(mount->point(), "ls > /dev/null && cat small.txt > '" + out.string() +
                                              "' && test -s " + key));
        EXPECT_EQ(readFile(out), small);
        EXPECT_TRUE(proxy.holding(kHeldBound)) << "the reply was not held while the mount was used";

        proxy.release();
        if (reader) {
            ASSERT_TRUE(reader->begun());
            EXPECT_TRUE(reader->error == 0 || reader->error == EINTR)
                << std::strerror(reader->error);
            EXPECT_TRUE(sameBytes(reader->bytes, object.substr(0, reader->bytes.size())));
            reader->goOn();
            ASSERT_TRUE(reader->ended());
            if (reader->error == 0) {
                EXPECT_TRUE(sameBytes(reader->bytes, object));
            }
            reader.reset();
            ::sigaction(c.signal, &previous, nullptr);
        }
        EXPECT_TRUE(within(std::chrono::seconds(20), [&] { return noDownloadIn(base); }))
            << "the download never ended";
        const auto whole = temp.path() / (std::string(c.name) + ".whole");
        EXPECT_TRUE(shell(mount->point(), "cat " + key + " > '" + whole.string() + "'"));
        EXPECT_TRUE(sameBytes(readFile(whole), object));
        EXPECT_LE(proxy.getsOfKey(), 2);
    }
}

// Removed while a reader reads it and the rest of its reply is held: the reader still gets the
// whole object, as from a local file removed while open, and once the download has ended the
// file stays gone from the mount as from the bucket. The download's end brought it back.
TEST_P(FuseBucketStreamingTest, AFileRemovedWhileItDownloadsStaysRemoved) {
    const std::string object = patterned(kObjectSize, 5);
    putObject(bucket, "gone.bin", object);
    HoldingProxy proxy(bucket, "gone.bin", kMiB);
    const auto base = temp.path() / "one";
    const auto mount = mountThrough(proxy, base);
    ASSERT_TRUE(mount->ready()) << "no mount";
    const auto file = mount->point() / "gone.bin";
    ASSERT_EQ(std::filesystem::file_size(file), kObjectSize);

    Reader reader(file, 64 * kKiB, [&] { proxy.release(); });
    ASSERT_TRUE(reader.begun()) << "the open waited for the whole download";
    ASSERT_EQ(reader.error, 0) << std::strerror(reader.error);
    ASSERT_TRUE(shell(mount->point(), "rm gone.bin"));
    EXPECT_TRUE(proxy.holding(kHeldBound)) << "the reply was not held while the file was removed";
    proxy.release();
    reader.goOn();
    ASSERT_TRUE(reader.ended());
    EXPECT_EQ(reader.error, 0) << std::strerror(reader.error);
    EXPECT_TRUE(sameBytes(reader.bytes, object));

    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return noDownloadIn(base); }));
    const auto listing = temp.path() / "ls.out";
    EXPECT_TRUE(shell(mount->point(), "ls -A > '" + listing.string() + "' && test ! -e gone.bin"));
    EXPECT_EQ(readFile(listing), "");
    EXPECT_EQ(keys(), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Peers, FuseBucketStreamingTest, ::testing::Values(motoPeer()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::host
