// Cold files read through a real mount while things happen to them, each download held at the
// proxy: another mount saves a newer version, the file is renamed here, a reader is interrupted
// or read in part, a copy of its descriptor is closed. A reader gets the version it opened whole,
// a new open the newer one, the download's end puts back neither an older version nor an old
// name, Ctrl-C ends a waiting reader at once, and a file read in part is downloaded once.
#include "StreamingMount.hpp"
#include "support/ManualClock.hpp"
#include "support/ManualScheduler.hpp"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;

// The size a stat of `path` shows; -1 when it fails.
off_t shownSize(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Whether process `pid` has read `file` up to `count` bytes at least and sleeps now: in its next
// read, as nothing more is there to read. Its offset in the file, not its bytes read in all,
// which count the reads of a program's own start (Python's modules).
bool sleepsInFileAfter(pid_t pid, const std::filesystem::path& file, std::size_t count) {
    const std::filesystem::path process = "/proc/" + std::to_string(pid);
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(process / "fd", error)) {
        std::error_code unreadable;
        if (std::filesystem::read_symlink(entry.path(), unreadable) != file) {
            continue;
        }
        const std::string info = readFile(process / "fdinfo" / entry.path().filename());
        const auto pos = info.find("pos:");
        const std::string stat = readFile(process / "stat");
        const auto name = stat.rfind(')');
        if (pos == std::string::npos || name == std::string::npos || name + 2 >= stat.size()) {
            return false;
        }
        const char state = stat[name + 2];
        return std::stoull(info.substr(pos + 4)) >= count && (state == 'D' || state == 'S');
    }
    return false;
}

class FuseBucketVersionsTest : public FuseBucketStreamingTest {
  protected:
    // A mount of the bucket that reaches moto directly: the other writer.
    std::unique_ptr<Mount> otherMount(const std::filesystem::path& base) {
        return std::make_unique<Mount>(base, account, GetParam().secret, nullptr);
    }

    // Saves `bytes` as `key` through the mount at `point`, and waits until the save landed.
    bool saveThrough(const std::filesystem::path& point, const std::string& key,
                     const std::string& bytes) {
        {
            std::ofstream out(point / key, std::ios::binary | std::ios::trunc);
            out << bytes;
            if (!out.flush()) {
                return false;
            }
        }
        return within(30s, [&] { return bytesOf(key) == bytes; });
    }

    // Runs the poll of the mounts made with `scheduler` until `condition` holds.
    bool pollUntil(const std::function<bool()>& condition) {
        return within(20s, [&] {
            scheduler.advance(31s);
            return condition();
        });
    }

    testing::ManualClock clock;
    testing::ManualScheduler scheduler{clock};
};

// A reader streams a cold file while another mount saves a newer version, of another size, which
// the poll brings here before the download ends: the reader gets the version it opened whole
// (not a prefix that ends at the newer size), a new open reads the newer version whole, and the
// older download's end does not put its version back.
TEST_P(FuseBucketVersionsTest, AReaderGetsTheVersionItOpenedWholeWhileAnotherMountSavesANewer) {
    struct Case {
        const char* name;
        std::size_t newerSize;
    };
    for (const Case& c : {Case{"shorter", 3 * kMiB + 777}, Case{"longer", kObjectSize + kMiB}}) {
        SCOPED_TRACE(c.name);
        const std::string key = std::string(c.name) + ".bin";
        const std::string older = patterned(kObjectSize, 11);
        const std::string newer = patterned(c.newerSize, 12);
        putObject(bucket, key, older);
        HoldingProxy proxy(bucket, key, kMiB);
        const auto base = temp.path() / c.name;
        const auto here = mountThrough(proxy, base / "here", &scheduler);
        const auto other = otherMount(base / "other");
        ASSERT_TRUE(here->ready() && other->ready()) << "no mount";
        const auto file = here->point() / key;
        ASSERT_EQ(shownSize(file), static_cast<off_t>(kObjectSize));

        Reader reader(file, 64 * kKiB, [&] { proxy.release(); });
        ASSERT_TRUE(reader.begun()) << "the open waited for the whole download";
        ASSERT_EQ(reader.error, 0) << std::strerror(reader.error);
        ASSERT_TRUE(saveThrough(other->point(), key, newer)) << "the other mount's save";
        ASSERT_TRUE(pollUntil([&] { return shownSize(file) == static_cast<off_t>(newer.size()); }))
            << "the poll never brought the newer version";
        {
            Reader fresh(file, std::string::npos, [&] { proxy.release(); });
            ASSERT_TRUE(fresh.begun()) << "a new open waited for the older download";
            fresh.goOn();
            ASSERT_TRUE(fresh.ended());
            EXPECT_EQ(fresh.error, 0) << std::strerror(fresh.error);
            EXPECT_TRUE(sameBytes(fresh.bytes, newer)) << "a new open";
        }
        EXPECT_TRUE(proxy.holding(kHeldBound)) << "the older download was not held meanwhile";

        proxy.release();
        reader.goOn();
        ASSERT_TRUE(reader.ended());
        EXPECT_EQ(reader.error, 0) << std::strerror(reader.error);
        EXPECT_TRUE(sameBytes(reader.bytes, older)) << "the reader of the older version";

        ASSERT_TRUE(within(20s, [&] { return noDownloadIn(base / "here"); }));
        EXPECT_EQ(shownSize(file), static_cast<off_t>(newer.size()));
        EXPECT_TRUE(sameBytes(readFile(file), newer)) << "the older download put its version back";
    }
}

// The same with a file that is here already: a descriptor opened on it reads it whole, whatever
// the poll brings meanwhile, and once it is closed the next open reads the newer version.
TEST_P(FuseBucketVersionsTest, ADescriptorOfAFileHereReadsItsVersionWholeWhileAnotherMountSaves) {
    const std::string older = patterned(kObjectSize, 81);
    const std::string newer = patterned(3 * kMiB + 5, 82);
    putObject(bucket, "here.bin", older);
    HoldingProxy proxy(bucket, "here.bin", kObjectSize);
    proxy.release();  // nothing is held
    const auto here = mountThrough(proxy, temp.path() / "here", &scheduler);
    const auto other = otherMount(temp.path() / "other");
    ASSERT_TRUE(here->ready() && other->ready()) << "no mount";
    const auto file = here->point() / "here.bin";
    ASSERT_TRUE(sameBytes(readFile(file), older)) << "the file was not fetched";

    Reader reader(file, 64 * kKiB, [] {});
    ASSERT_TRUE(reader.begun());
    ASSERT_EQ(reader.error, 0) << std::strerror(reader.error);
    ASSERT_TRUE(saveThrough(other->point(), "here.bin", newer)) << "the other mount's save";
    // The poll runs while the file is open; the open file keeps its bytes meanwhile.
    for (int round = 0; round < 3; ++round) {
        scheduler.advance(31s);
    }
    reader.goOn();
    ASSERT_TRUE(reader.ended());
    EXPECT_EQ(reader.error, 0) << std::strerror(reader.error);
    EXPECT_TRUE(sameBytes(reader.bytes, older)) << "the descriptor's version";
    EXPECT_TRUE(pollUntil([&] { return shownSize(file) == static_cast<off_t>(newer.size()); }))
        << "the newer version never showed once the file was closed";
    EXPECT_TRUE(sameBytes(readFile(file), newer));
}

// The same, with a new open made while the older descriptor is still open: the new open reads
// the newer version whole, not the older bytes kept for that descriptor (nor their pages), and
// the older descriptor goes on reading its version whole. Once both closed, an open reads the
// newer version.
TEST_P(FuseBucketVersionsTest,
       ANewOpenOfAFileHereReadsTheNewerVersionWhileAnOlderDescriptorIsOpen) {
    const std::string older = patterned(kObjectSize, 83);
    const std::string newer = patterned(3 * kMiB + 9, 84);
    putObject(bucket, "open.bin", older);
    HoldingProxy proxy(bucket, "open.bin", kObjectSize);
    proxy.release();  // nothing is held
    const auto here = mountThrough(proxy, temp.path() / "here", &scheduler);
    const auto other = otherMount(temp.path() / "other");
    ASSERT_TRUE(here->ready() && other->ready()) << "no mount";
    const auto file = here->point() / "open.bin";
    ASSERT_TRUE(sameBytes(readFile(file), older)) << "the file was not fetched";

    Reader reader(file, 64 * kKiB, [] {});
    ASSERT_TRUE(reader.begun());
    ASSERT_EQ(reader.error, 0) << std::strerror(reader.error);
    ASSERT_TRUE(saveThrough(other->point(), "open.bin", newer)) << "the other mount's save";
    // The poll brings the newer version while the older descriptor is open; each new open
    // reads whole.
    EXPECT_TRUE(pollUntil([&] { return readFile(file) == newer; }))
        << "a new open read the older bytes";
    // Every open made after that reads it too, however its fetch and its reads meet.
    for (int round = 0; round < 5; ++round) {
        EXPECT_TRUE(sameBytes(readFile(file), newer)) << "a later new open, round " << round;
    }
    reader.goOn();
    ASSERT_TRUE(reader.ended());
    EXPECT_EQ(reader.error, 0) << std::strerror(reader.error);
    EXPECT_TRUE(sameBytes(reader.bytes, older)) << "the older descriptor's version";
    EXPECT_TRUE(pollUntil([&] { return shownSize(file) == static_cast<off_t>(newer.size()); }))
        << "the newer version never showed once the file was closed";
    EXPECT_TRUE(sameBytes(readFile(file), newer)) << "an open after both closed";
}

// A file renamed here while its download is held, with or without another mount's save of it
// landing first: once the download ended, the mount shows the new name, with what the bucket
// holds under it (the other mount's save, which the rename's look found and moved, as mv on a
// local disk moves whatever the name holds). An object without a stored date is answered with
// the item as the download began, under its old name.
TEST_P(FuseBucketVersionsTest, ADownloadEndingAfterARenameHereLeavesTheNewNameWithTheBucketsBytes) {
    struct Case {
        const char* name;
        bool savedElsewhereFirst;
        bool dated;  // the object stores its date
    };
    for (const Case& c : {Case{"renamed", false, true}, Case{"renamed-undated", false, false},
                          Case{"saved-first", true, true}}) {
        SCOPED_TRACE(c.name);
        const std::string from = std::string(c.name) + "-x.bin";
        const std::string to = std::string(c.name) + "-y.bin";
        const std::string older = patterned(kObjectSize, 21);
        const std::string saved = patterned(kObjectSize - 999, 22);
        if (c.dated) {
            putObject(bucket, from, older);
        } else {
            testing::MotoServer::shared().putObject(bucket, from, older);
        }
        HoldingProxy proxy(bucket, from, kMiB);
        const auto base = temp.path() / c.name;
        const auto here = mountThrough(proxy, base / "here", &scheduler);
        const auto other = otherMount(base / "other");
        ASSERT_TRUE(here->ready() && other->ready()) << "no mount";
        ASSERT_EQ(shownSize(here->point() / from), static_cast<off_t>(kObjectSize));

        Reader reader(here->point() / from, 64 * kKiB, [&] { proxy.release(); });
        ASSERT_TRUE(reader.begun()) << "the open waited for the whole download";
        ASSERT_EQ(reader.error, 0) << std::strerror(reader.error);
        if (c.savedElsewhereFirst) {
            ASSERT_TRUE(saveThrough(other->point(), from, saved)) << "the other mount's save";
        }
        ASSERT_TRUE(shell(here->point(), "mv " + from + " " + to));
        EXPECT_TRUE(proxy.holding(kHeldBound)) << "the download was not held during the rename";

        proxy.release();
        reader.goOn();
        ASSERT_TRUE(reader.ended());
        EXPECT_EQ(reader.error, 0) << std::strerror(reader.error);
        EXPECT_TRUE(sameBytes(reader.bytes, older)) << "the reader of the version it opened";
        ASSERT_TRUE(within(20s, [&] { return noDownloadIn(base / "here"); }));

        const std::string expected = c.savedElsewhereFirst ? saved : older;
        EXPECT_EQ(bytesOf(to), expected);
        EXPECT_EQ(bytesOf(from), std::nullopt);
        EXPECT_TRUE(shell(here->point(), "test ! -e " + from))
            << "the download's end put the old name back";
        EXPECT_EQ(shownSize(here->point() / to), static_cast<off_t>(expected.size()));
        EXPECT_TRUE(sameBytes(readFile(here->point() / to), expected));
    }
}

// `head -c 4096` five times on a cold file whose download is held after its first MiB: the
// download the first one started goes on after it closed, the others read from it, and once it
// ended the whole file is here, fetched once.
TEST_P(FuseBucketVersionsTest, FivePartialReadsOfAColdFileDownloadItOnce) {
    const std::string object = patterned(kObjectSize, 31);
    putObject(bucket, "cold.bin", object);
    HoldingProxy proxy(bucket, "cold.bin", kMiB);
    const auto base = temp.path() / "one";
    const auto mount = mountThrough(proxy, base);
    ASSERT_TRUE(mount->ready()) << "no mount";
    const auto heads = temp.path() / "heads.out";
    const bool read = shell(mount->point(), "for i in 1 2 3 4 5; do head -c 4096 cold.bin >> '" +
                                                heads.string() + "' || exit 1; done");
    if (!read) {
        proxy.release();
    }
    ASSERT_TRUE(read);
    std::string expected;
    for (int i = 0; i < 5; ++i) {
        expected += object.substr(0, 4096);
    }
    EXPECT_TRUE(sameBytes(readFile(heads), expected));
    EXPECT_TRUE(proxy.holding(kHeldBound)) << "the download ended when its readers closed";
    EXPECT_EQ(proxy.getsOfKey(), 1);

    proxy.release();
    ASSERT_TRUE(within(20s, [&] { return noDownloadIn(base); }));
    proxy.refuse();
    EXPECT_TRUE(sameBytes(readFile(mount->point() / "cold.bin"), object))
        << "the file was not kept";
    EXPECT_EQ(proxy.getsOfKey(), 1);
}

// Ctrl-C on programs that catch it (dd, Python) while they wait for held bytes: each ends while
// the reply is still held, instead of sleeping until the bytes come.
TEST_P(FuseBucketVersionsTest, CtrlCEndsAReaderWaitingForHeldBytesAtOnce) {
    struct Case {
        const char* name;
        std::vector<std::string> command;  // {file} stands for the file
    };
    const Case cases[] = {
        {"dd-64k", {"dd", "if={file}", "of=/dev/null", "bs=64k"}},
        {"dd-4k", {"dd", "if={file}", "of=/dev/null", "bs=4k"}},
        {"python-1m",
         {"python3", "-c", "import sys\nf = open(sys.argv[1], 'rb')\nwhile f.read(1 << 20): pass",
          "{file}"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = std::string(c.name) + ".bin";
        const std::string object = patterned(kObjectSize, 41);
        putObject(bucket, key, object);
        HoldingProxy proxy(bucket, key, kMiB);
        const auto base = temp.path() / c.name;
        const auto mount = mountThrough(proxy, base);
        ASSERT_TRUE(mount->ready()) << "no mount";
        const std::string file = (mount->point() / key).string();
        ASSERT_EQ(shownSize(file), static_cast<off_t>(kObjectSize));

        std::vector<std::string> words;
        for (const auto& word : c.command) {
            words.push_back(word == "{file}"          ? file
                            : word.starts_with("if=") ? "if=" + file
                                                      : word);
        }
        std::vector<char*> argv;
        for (auto& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t reader = -1;
        const int spawned =
            ::posix_spawnp(&reader, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(spawned, 0);
        const bool waited = within(20s, [&] { return sleepsInFileAfter(reader, file, kMiB); });
        ::kill(reader, SIGINT);
        const bool ended =
            within(20s, [&] { return ::waitpid(reader, nullptr, WNOHANG) == reader; });
        const bool stillHeld = proxy.holding();
        if (!ended) {
            proxy.release();
            ::waitpid(reader, nullptr, 0);
        }
        ASSERT_TRUE(waited) << "the reader never waited";
        EXPECT_TRUE(ended) << "the reader slept on after Ctrl-C";
        EXPECT_TRUE(stillHeld) << "the reader ended only once the bytes came";
        proxy.release();
        ASSERT_TRUE(within(20s, [&] { return noDownloadIn(base); }));
        EXPECT_TRUE(sameBytes(readFile(file), object));
    }
}

// A reader waits for held bytes while a child that inherited its descriptor exits (its copy
// closes, as a forked shell's does): the reader's wait goes on, and it gets its bytes once they
// come.
TEST_P(FuseBucketVersionsTest, AChildClosingItsCopyOfTheDescriptorEndsNoWaitOfTheReader) {
    const std::string object = patterned(kObjectSize, 51);
    putObject(bucket, "shared.bin", object);
    HoldingProxy proxy(bucket, "shared.bin", kMiB);
    const auto mount = mountThrough(proxy, temp.path() / "one");
    ASSERT_TRUE(mount->ready()) << "no mount";
    const auto file = mount->point() / "shared.bin";
    ASSERT_EQ(shownSize(file), static_cast<off_t>(kObjectSize));

    // Inherited by the child: no close-on-exec.
    const int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::atomic<pid_t> task{0};
    auto reading = std::async(std::launch::async, [&] {
        task = ::gettid();
        std::string bytes;
        std::vector<char> buffer(64 * kKiB);
        while (bytes.size() < 2 * kMiB) {
            const ssize_t got = ::read(fd, buffer.data(), buffer.size());
            if (got <= 0) {
                return std::string("ended with ") + (got < 0 ? std::strerror(errno) : "0");
            }
            bytes.append(buffer.data(), static_cast<std::size_t>(got));
        }
        return bytes;
    });
    const bool waited = within(20s, [&] {
        return task != 0 &&
               sleepsAfterReading("/proc/self/task/" + std::to_string(task.load()), kMiB);
    });
    pid_t child = -1;
    char* argv[] = {const_cast<char*>("true"), nullptr};
    const int spawned = ::posix_spawnp(&child, "true", nullptr, nullptr, argv, environ);
    if (spawned == 0) {
        ::waitpid(child, nullptr, 0);
    }
    const bool stillWaiting =
        reading.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
    proxy.release();
    const std::string got = reading.get();
    ::close(fd);
    ASSERT_TRUE(waited) << "the reader never waited";
    ASSERT_EQ(spawned, 0);
    EXPECT_TRUE(stillWaiting);
    EXPECT_TRUE(sameBytes(got, object.substr(0, 2 * kMiB)));
}

// The mount is stopped while a reader waits for held bytes: the stop ends the wait instead of
// waiting for the download (a server that hangs would hold it for its time-out), and the reader
// gets an error, never bytes of nothing.
TEST_P(FuseBucketVersionsTest, StoppingTheMountEndsAReadersWaitForHeldBytes) {
    const std::string object = patterned(kObjectSize, 71);
    putObject(bucket, "stop.bin", object);
    HoldingProxy proxy(bucket, "stop.bin", kMiB);
    auto mount = mountThrough(proxy, temp.path() / "one");
    ASSERT_TRUE(mount->ready()) << "no mount";
    const auto file = mount->point() / "stop.bin";
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::atomic<pid_t> task{0};
    auto reading = std::async(std::launch::async, [&] {
        task = ::gettid();
        std::vector<char> buffer(64 * kKiB);
        std::size_t got = 0;
        while (got < 2 * kMiB) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n <= 0) {
                return n < 0 ? errno : 0;
            }
            got += static_cast<std::size_t>(n);
        }
        return -1;  // every byte asked for came
    });
    const bool waited = within(20s, [&] {
        return task != 0 &&
               sleepsAfterReading("/proc/self/task/" + std::to_string(task.load()), kMiB);
    });
    auto stopping = std::async(std::launch::async, [&] { mount.reset(); });
    const bool stopped = stopping.wait_for(20s) == std::future_status::ready;
    const bool stillHeld = proxy.holding();
    proxy.release();
    stopping.get();
    const int error = reading.get();
    ::close(fd);
    ASSERT_TRUE(waited) << "the reader never waited";
    EXPECT_TRUE(stopped) << "the stop waited for the held download";
    EXPECT_TRUE(stillHeld);
    EXPECT_NE(error, 0) << "the reader's read ended as at the end of the file";
    EXPECT_NE(error, -1) << "the reader got bytes that were held";
}

INSTANTIATE_TEST_SUITE_P(Peers, FuseBucketVersionsTest, ::testing::Values(motoPeer()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::host
