// Moves and removals through real mounts of one bucket while another writer saves: a rename never
// deletes a save that landed at its old name, never replaces a file or a folder put at its new
// name, and a removal finished after a crash never deletes a save made meanwhile. The mount that
// moves is held at a named point of its writer, between a look and a write.
#include <condition_variable>
#include <future>
#include <mutex>

#include "CorvaneProvider/S3ItemWriter.hpp"
#include "FuseBucketFixture.hpp"
#include "MetadataStore/MetadataStore.hpp"
#include "support/ForwardingProxy.hpp"

namespace corvane::host {
namespace {

// Holds the writer once, at one named point on one key, until released (at most 30 s).
class Gate {
  public:
    void hold(std::string point, std::string key) {
        std::lock_guard lock(mutex_);
        point_ = std::move(point);
        key_ = std::move(key);
    }
    void pass(const std::string& point, const std::string& key) {
        std::unique_lock lock(mutex_);
        if (reached_ || point != point_ || key != key_) {
            return;
        }
        reached_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return released_; });
    }
    bool waitReached() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return reached_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string point_;
    std::string key_;
    bool reached_ = false;
    bool released_ = false;
};

// A mount as Mount makes it, whose writer passes its named points through `gate`.
class GatedMount {
  public:
    GatedMount(const std::filesystem::path& base, const AccountConfig& account,
               const std::string& secret, platform::Scheduler* scheduler,
               std::shared_ptr<Gate> gate)
        : base_(base) {
        std::filesystem::create_directories(container());
        AccountStore::save(container(), {account});
        keychain_->putItem(KeychainStore::baseQuery(account.id), secret);
        DomainChildOptions options{kAccountId, account.displayName, base / "state", point(),
                                   container()};
        ProviderEnvironment environment;
        environment.containerURL = [c = container()] { return c; };
        environment.secrets = keychain_;
        environment.scheduler = scheduler;
        environment.makeWriter = [gate](const WriterParts& parts) {
            S3ItemWriter::Seams seams;
            seams.checkpoint = [gate](const std::string& point, const std::string& key) {
                gate->pass(point, key);
            };
            return std::make_shared<S3ItemWriter>(parts, seams);
        };
        auto mounted = std::make_shared<std::atomic<bool>>(false);
        child_ = std::jthread([options, environment, mounted](std::stop_token stop) {
            runDomainChildWith(options, environment, stop, [mounted] { *mounted = true; });
        });
        ready_ = within(std::chrono::seconds(20), [&] { return mounted->load(); });
    }

    ~GatedMount() {
        child_.request_stop();
        child_.join();
        if (isMounted(point())) {
            detachMount(point());
        }
    }

    bool ready() const { return ready_; }
    std::filesystem::path point() const { return base_ / "mount"; }
    std::filesystem::path container() const { return base_ / "container"; }

  private:
    std::filesystem::path base_;
    std::shared_ptr<testing::InMemorySecretBackend> keychain_ =
        std::make_shared<testing::InMemorySecretBackend>();
    std::jthread child_;
    bool ready_ = false;
};

class MovesTest : public FuseBucketTest {
  protected:
    void TearDown() override {
        gate->release();
        second.reset();
        first.reset();
    }

    // The first mount (gated, through `endpoint` when given) and the second, both having
    // listed the empty root.
    void mountBoth(const std::optional<std::string>& endpoint = std::nullopt) {
        AccountConfig gated = account;
        if (endpoint) {
            gated.endpoint = *endpoint;
        }
        first = std::make_unique<GatedMount>(temp.path() / "first", gated, GetParam().secret,
                                             &scheduler, gate);
        second =
            std::make_unique<Mount>(temp.path() / "second", account, GetParam().secret, &scheduler);
        ASSERT_TRUE(first->ready() && second->ready()) << "no mount";
        ASSERT_TRUE(std::filesystem::is_empty(first->point()));
        ASSERT_TRUE(std::filesystem::is_empty(second->point()));
    }

    // As shell(), with a script of its own, so that two commands may run at once.
    bool run(const std::filesystem::path& folder, const std::string& command) {
        const auto script = temp.path() / ("step-" + std::to_string(++scripts) + ".sh");
        std::ofstream(script, std::ios::trunc)
            << "cd '" << folder.string() << "' && " << command << "\n";
        const std::string line = "timeout 30 sh '" + script.string() + "'";
        return std::system(line.c_str()) == 0;
    }

    bool pollUntil(const std::function<bool()>& condition) {
        return within(std::chrono::seconds(20), [&] {
            scheduler.advance(std::chrono::seconds(31));
            return condition();
        });
    }

    bool onMoto() const { return std::string(GetParam().name) == "moto"; }

    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    std::atomic<int> scripts{0};
    testing::ManualClock clock;
    testing::ManualScheduler scheduler{clock};
    std::unique_ptr<GatedMount> first;
    std::unique_ptr<Mount> second;
};

// The first mount renames f.txt while the second saves v2 into it, landing after the copy. On
// moto the save lands between the look at the old key and its deletion, which If-Match then
// refuses; s3rver ignores If-Match, and there the save lands before the look. The rename succeeds,
// and both names show in both mounts: g.txt with the moved v1, f.txt with the save (a plain save
// of what that mount knew, no conflicted copy).
TEST_P(MovesTest, ARenameKeepsASaveThatLandedAtItsOldName) {
    mountBoth();
    ASSERT_TRUE(run(first->point(), "printf v1 > f.txt"));
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return bytesOf("f.txt") == "v1"; }));
    ASSERT_TRUE(pollUntil([&] { return readFile(second->point() / "f.txt") == "v1"; }));

    gate->hold(onMoto() ? "moveSourceLooked" : "moveCopied", "f.txt");
    auto renamed =
        std::async(std::launch::async, [&] { return run(first->point(), "mv f.txt g.txt"); });
    ASSERT_TRUE(gate->waitReached()) << "the rename did not reach its deletion";
    ASSERT_TRUE(run(second->point(), "printf v2 > f.txt"));
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return bytesOf("f.txt") == "v2"; }));
    gate->release();
    EXPECT_TRUE(renamed.get());

    EXPECT_EQ(bytesOf("f.txt"), "v2");
    EXPECT_EQ(bytesOf("g.txt"), "v1");
    for (const auto& point : {first->point(), second->point()}) {
        EXPECT_TRUE(pollUntil([&] {
            return readFile(point / "f.txt") == "v2" && readFile(point / "g.txt") == "v1" &&
                   !shownCopyOf(point, "f");
        })) << point;
    }
}

// The mount polls while "mv" moves a folder, after every object was copied and before the
// rows moved: the poll used to give the new name rows of its own and drop the old one's, and
// "mv" then failed with "No such file or directory" though every object had moved. It succeeds,
// the folder shows under its new name with its files, and the old name is gone. (The poll is
// seen through a file another writer put at the top meanwhile.)
TEST_P(MovesTest, AFolderMoveEndsWellWhenThePollRunsMeanwhile) {
    mountBoth();
    ASSERT_TRUE(
        run(first->point(), "mkdir s && for i in 1 2 3 4 5; do printf $i > s/$i.txt; done"));
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return bytesOf("s/5.txt") == "5"; }));
    ASSERT_TRUE(run(first->point(), "ls s >/dev/null"));

    gate->hold("folderCopied", "s/");
    auto moved = std::async(std::launch::async, [&] { return run(first->point(), "mv s d"); });
    ASSERT_TRUE(gate->waitReached()) << "the move did not reach its rows";
    GetParam().put(bucket, "other.txt", "polled");
    // Seen in the mount's database: the kernel holds the top folder for the rename, so a look
    // through the mount would wait for the move.
    MetadataStore store(MetadataStore::databasePath(first->container(), account.id));
    ASSERT_TRUE(pollUntil([&] { return store.itemByKey("other.txt").has_value(); }));
    gate->release();
    EXPECT_TRUE(moved.get()) << "mv failed";

    EXPECT_FALSE(std::filesystem::exists(first->point() / "s"));
    EXPECT_EQ(readFile(first->point() / "d" / "3.txt"), "3");
    EXPECT_EQ(keys(), (std::set<std::string>{"d/", "d/1.txt", "d/2.txt", "d/3.txt", "d/4.txt",
                                             "d/5.txt", "other.txt"}));
}

// A folder renamed onto a name under which the other mount made a folder, unseen here: onto one
// that holds a file it fails as rename(2) onto a folder that is not empty, and nothing is copied;
// onto an empty one it merges into it.
TEST_P(MovesTest, AFolderRenamedOntoAnotherMountsFolderGoesOnlyWhenThatOneIsEmpty) {
    mountBoth();
    ASSERT_TRUE(run(first->point(), "mkdir src && printf mine > src/a.txt"));
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return bytesOf("src/a.txt") == "mine"; }));
    ASSERT_TRUE(run(second->point(), "mkdir dst && printf theirs > dst/a.txt"));
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return bytesOf("dst/a.txt") == "theirs"; }));

    EXPECT_TRUE(run(first->point(),
                    "! mv src dst 2> ../mv.err && grep -q 'Directory not empty' "
                    "../mv.err"))
        << readFile(first->point().parent_path() / "mv.err");
    EXPECT_EQ(bytesOf("dst/a.txt"), "theirs");
    EXPECT_EQ(bytesOf("src/a.txt"), "mine");
    EXPECT_TRUE(pollUntil([&] {
        return readFile(first->point() / "dst" / "a.txt") == "theirs" &&
               readFile(first->point() / "src" / "a.txt") == "mine";
    }));

    // An empty folder made there since, unseen here.
    ASSERT_TRUE(run(second->point(), "mkdir empty"));
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return keys().contains("empty/"); }));
    EXPECT_TRUE(run(first->point(), "mv -T src empty"));
    EXPECT_EQ(bytesOf("empty/a.txt"), "mine") << ::testing::PrintToString(keys());
    EXPECT_FALSE(bytesOf("src/a.txt"));
    EXPECT_TRUE(pollUntil([&] { return readFile(second->point() / "empty" / "a.txt") == "mine"; }));
}

INSTANTIATE_TEST_SUITE_P(Peers, MovesTest,
                         ::testing::Values(motoPeer(), s3rverPeer(), gatewayPeer()),
                         [](const auto& info) { return std::string(info.param.name); });

// Cases that need moto alone: its process can be paused, and a proxy can stand in front of it.
class MotoMovesTest : public MovesTest {};

// The second mount takes the name between the first one's look at it and its copy. Where the
// service checks the copy's If-None-Match (the proxy does, as moto does not), the rename fails
// with "File exists" and both files stay.
TEST_P(MotoMovesTest, ARenameNeverReplacesAFilePutAtItsNewNameAfterItsLook) {
    testing::ForwardingProxy proxy(GetParam().endpoint(), testing::MotoServer::signing());
    proxy.before = proxy.honourCopyConditions();
    mountBoth(proxy.endpoint());
    ASSERT_TRUE(run(first->point(), "printf mine > a.txt"));
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return bytesOf("a.txt") == "mine"; }));

    gate->hold("moveTargetLooked", "b.txt");
    auto renamed = std::async(std::launch::async, [&] {
        return run(first->point(),
                   "! mv a.txt b.txt 2> ../mv.err && grep -q 'File exists' "
                   "../mv.err");
    });
    ASSERT_TRUE(gate->waitReached()) << "the rename did not look at its new name";
    ASSERT_TRUE(run(second->point(), "printf theirs > b.txt"));
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return bytesOf("b.txt") == "theirs"; }));
    gate->release();
    EXPECT_TRUE(renamed.get()) << readFile(first->point().parent_path() / "mv.err");
    EXPECT_EQ(bytesOf("a.txt"), "mine");
    EXPECT_EQ(bytesOf("b.txt"), "theirs");
    EXPECT_TRUE(pollUntil([&] {
        return readFile(first->point() / "a.txt") == "mine" &&
               readFile(first->point() / "b.txt") == "theirs";
    }));
}

// The first mount's process removes doc.txt; its deletion waits for a server that does not
// answer (a proxy holds it, and it never lands), and the process is killed. The second mount saves
// v2 into doc.txt. When the first mount's process starts again, the removal it left behind must
// not delete the save: doc.txt stays, and shows there with v2.
TEST_P(MotoMovesTest, ARemovalLeftByAKilledProcessKeepsASaveMadeSince) {
    std::atomic<bool> refused = false;  // outlives the proxy, whose threads read it
    testing::ForwardingProxy proxy(GetParam().endpoint(), testing::MotoServer::signing());
    gate->hold("DELETE", "doc.txt");
    proxy.before =
        [&](const testing::CapturedRequest& request) -> std::optional<testing::FaultReply> {
        if (request.method != "DELETE" || !request.path().ends_with("/doc.txt") ||
            refused.exchange(true)) {
            return std::nullopt;
        }
        gate->pass("DELETE", "doc.txt");
        return testing::FaultReply::errorDocument(503, "ServiceUnavailable", "not now");
    };
    const auto base = temp.path() / "killed";
    const std::string direct = account.endpoint;
    account.endpoint = proxy.endpoint();
    prepareDomainProcess(base);
    account.endpoint = direct;
    auto killed = std::make_unique<DomainProcess>(base, "Killed");
    ASSERT_TRUE(killed->ready()) << killed->log();
    second =
        std::make_unique<Mount>(temp.path() / "second", account, GetParam().secret, &scheduler);
    ASSERT_TRUE(second->ready()) << "no mount";
    ASSERT_TRUE(std::filesystem::is_empty(killed->point()));
    ASSERT_TRUE(std::filesystem::is_empty(second->point()));
    ASSERT_TRUE(run(killed->point(), "printf v1 > doc.txt"));
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return bytesOf("doc.txt") == "v1"; }));
    ASSERT_TRUE(pollUntil([&] { return readFile(second->point() / "doc.txt") == "v1"; }));

    auto removed = std::async(std::launch::async,
                              [&] { return run(killed->point(), "timeout 20 rm doc.txt"); });
    ASSERT_TRUE(gate->waitReached()) << "the removal did not reach its deletion";
    killed->kill();
    gate->release();
    removed.wait();
    ASSERT_TRUE(run(second->point(), "printf v2 > doc.txt"));
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return bytesOf("doc.txt") == "v2"; }));

    killed = std::make_unique<DomainProcess>(base, "Killed");
    ASSERT_TRUE(killed->ready()) << killed->log();
    EXPECT_TRUE(within(std::chrono::seconds(20),
                       [&] { return readFile(killed->point() / "doc.txt") == "v2"; }))
        << killed->log() << "shown: " << readFile(killed->point() / "doc.txt");
    EXPECT_EQ(bytesOf("doc.txt"), "v2") << killed->log();
}

INSTANTIATE_TEST_SUITE_P(Peers, MotoMovesTest, ::testing::Values(motoPeer()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::host
