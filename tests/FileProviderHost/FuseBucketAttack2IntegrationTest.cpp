// Commands given while the server hangs, then the domain process killed, the server answering
// again and the process restarted: the bucket and the mount end showing the same items, what a
// command finished stays done, what it removed does not come back, and no temporary name is
// left behind.
#include "FuseBucketFixture.hpp"

namespace corvane::host {
namespace {

struct HangCase {
    const char* name;
    // Run with the server answering, before it hangs.
    const char* before;
    // Run while the server hangs, each waiting until it has sent something more to it, so that
    // what they make here has its creation on the wire.
    std::vector<const char*> heldSteps;
    // The command under test, run while the server hangs.
    const char* command;
    // Whether the command answers at once while the server hangs (else it may fail).
    bool answersAtOnce;
    // What the bucket holds at the end, had the command succeeded, and had it failed.
    std::set<std::string> whenDone;
    std::set<std::string> whenFailed;
    // A file and the bytes it holds at the end, had the command succeeded.
    const char* file;
    const char* bytes;
};

class FuseBucketAttack2Test : public FuseMotoTest {
  protected:
    const Peer& peer() const { return GetParam(); }

    void run(const HangCase& hang);

    // Every file and folder (a folder ends in '/') below `point`, as the bucket names them.
    static std::set<std::string> itemsIn(const std::filesystem::path& point) {
        std::set<std::string> found;
        std::error_code error;
        for (std::filesystem::recursive_directory_iterator it(point, error), end;
             !error && it != end; it.increment(error)) {
            const auto relative = std::filesystem::relative(it->path(), point).string();
            found.insert(it->is_directory() ? relative + "/" : relative);
        }
        return found;
    }

    std::optional<std::set<std::string>> bucketKeys() {
        try {
            return keys();
        } catch (const std::exception&) {
            return std::nullopt;  // asked again
        }
    }
};

void FuseBucketAttack2Test::run(const HangCase& hang) {
    const auto base = temp.path() / "hang";
    prepareDomainProcess(base);
    auto child = std::make_unique<DomainProcess>(base, "Hang");
    ASSERT_TRUE(child->ready()) << child->log();
    ASSERT_TRUE(std::filesystem::is_empty(child->point()));
    if (*hang.before) {
        ASSERT_TRUE(shell(child->point(), hang.before));
        ASSERT_TRUE(within(std::chrono::seconds(30), [&] {
            return bucketKeys() == hang.whenFailed;
        })) << ::testing::PrintToString(keys());
    }
    bool done = false;
    {
        PausedMoto paused;
        ASSERT_TRUE(paused.paused()) << "moto could not be stopped";
        for (const char* step : hang.heldSteps) {
            const std::size_t held = requestsHeldAt(peer().endpoint());
            ASSERT_TRUE(shell(child->point(), step)) << step;
            ASSERT_TRUE(within(std::chrono::seconds(20),
                               [&] { return requestsHeldAt(peer().endpoint()) > held; }))
                << step << " sent nothing";
        }
        done = shell(child->point(), std::string("timeout 10 sh -c '") + hang.command + "'");
        if (hang.answersAtOnce) {
            EXPECT_TRUE(done) << "waited for the server\n" << child->log();
            // A save over a server file is settled here first and sends nothing yet.
            if (!hang.heldSteps.empty()) {
                EXPECT_TRUE(requestHeldAt(peer().endpoint())) << "the server answered meanwhile";
            }
        }
        child->kill();
        paused.resume();
    }
    child = std::make_unique<DomainProcess>(base, "Hang");
    ASSERT_TRUE(child->ready()) << child->log();
    const auto& expected = done ? hang.whenDone : hang.whenFailed;
    EXPECT_TRUE(within(std::chrono::seconds(60),
                       [&] {
                           return bucketKeys() == expected && itemsIn(child->point()) == expected &&
                                  (!done || !hang.file || bytesOf(hang.file) == hang.bytes);
                       }))
        << (done ? "done" : "failed") << ": bucket " << ::testing::PrintToString(keys())
        << ", mount " << ::testing::PrintToString(itemsIn(child->point())) << "\n"
        << child->log();
    if (done && hang.file) {
        EXPECT_EQ(bytesOf(hang.file), hang.bytes);
        EXPECT_EQ(readFile(child->point() / hang.file), hang.bytes);
    }
}

const HangCase kCases[] = {
    {"RemoveAServerFile",
     "printf a > s.txt",
     {},
     "rm s.txt",
     false,
     {},
     {"s.txt"},
     nullptr,
     nullptr},
    {"RemoveAServerFolder", "mkdir sd", {}, "rmdir sd", false, {}, {"sd/"}, nullptr, nullptr},
    {"RemoveAFileMadeHereBesideAServerFile",
     "printf a > s.txt",
     {"printf b > h.txt"},
     "rm h.txt && rm s.txt",
     false,
     {},
     {"s.txt"},
     nullptr,
     nullptr},
    {"RemoveAFolderMadeHere", "", {"mkdir hd"}, "rmdir hd", true, {}, {}, nullptr, nullptr},
    {"RenameAServerFolder",
     "mkdir sd && printf a > sd/a.txt",
     {},
     "mv sd td",
     false,
     {"td/", "td/a.txt"},
     {"sd/", "sd/a.txt"},
     "td/a.txt",
     "a"},
    {"RenameAFolderMadeHere",
     "",
     {"mkdir hd"},
     "printf a > hd/a.txt && mv hd td",
     false,
     {"td/", "td/a.txt"},
     {"hd/", "hd/a.txt"},
     "td/a.txt",
     "a"},
    {"RenameAnEmptyFolderMadeHere",
     "",
     {"mkdir hd"},
     "mv hd td",
     true,
     {"td/"},
     {"hd/"},
     nullptr,
     nullptr},
    {"SaveThroughATemporary",
     "printf old > doc.txt",
     {},
     "printf new > .doc.txt.tmp && mv .doc.txt.tmp doc.txt",
     true,
     {"doc.txt"},
     {"doc.txt"},
     "doc.txt",
     "new"},
};

const HangCase& hangCase(const std::string& name) {
    for (const auto& hang : kCases) {
        if (name == hang.name) {
            return hang;
        }
    }
    throw std::logic_error("no case " + name);
}

// Each case a test of its own: every one kills and restarts the domain process.
#define HANG_TEST(NAME)                   \
    TEST_P(FuseBucketAttack2Test, NAME) { \
        run(hangCase(#NAME));             \
    }
HANG_TEST(RemoveAServerFile)
HANG_TEST(RemoveAServerFolder)
HANG_TEST(RemoveAFileMadeHereBesideAServerFile)
HANG_TEST(RemoveAFolderMadeHere)
HANG_TEST(RenameAServerFolder)
HANG_TEST(SaveThroughATemporary)

// A folder renamed here while its creation is on the wire answers at once; the process killed
// before the answer, what that creation made under the old name must become the renamed folder.
HANG_TEST(RenameAFolderMadeHere)
HANG_TEST(RenameAnEmptyFolderMadeHere)

INSTANTIATE_TEST_SUITE_P(Peers, FuseBucketAttack2Test, ::testing::Values(motoPeer()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::host
