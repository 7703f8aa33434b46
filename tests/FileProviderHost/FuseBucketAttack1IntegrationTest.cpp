// Several mounts of one bucket writing the same names before they have seen each other's
// changes, on servers that check write conditions, that ignore them and that refuse them; and a
// write held between its look and its landing while another mount saves the name. Whatever any
// mount saved ends in the bucket, under its name or as a conflicted copy, and every mount ends
// showing what the bucket holds.
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

#include "support/ForwardingProxy.hpp"
#include "tests/FileProviderHost/FuseBucketFixture.hpp"

namespace corvane::host {
namespace {

using testing::CapturedRequest;
using testing::FaultReply;

using Files = std::map<std::string, std::string>;

// Every file below `root` (relative name to bytes), as a mount shows it.
Files shownIn(const std::filesystem::path& root) {
    Files files;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_regular_file()) {
            files[std::filesystem::relative(it->path(), root).string()] = readFile(it->path());
        }
    }
    return files;
}

// A proxy before the shared moto server that refuses every write carrying a condition with 501,
// as servers without conditional writes do. A new one for each test: a proxy serves a bounded
// number of connections in its life, and it closes each after one reply.
std::unique_ptr<testing::ForwardingProxy>& refusingProxy() {
    static std::unique_ptr<testing::ForwardingProxy> proxy;
    return proxy;
}

void renewRefusingProxy() {
    refusingProxy().reset();
    auto made = std::make_unique<testing::ForwardingProxy>(testing::MotoServer::shared().endpoint(),
                                                           std::nullopt);
    made->before = [](const CapturedRequest& request) -> std::optional<FaultReply> {
        const bool writes =
            request.method == "PUT" || request.method == "POST" || request.method == "DELETE";
        if (!writes || !(request.header("If-None-Match") || request.header("If-Match"))) {
            return std::nullopt;
        }
        return FaultReply::errorDocument(
            501, "NotImplemented",
            "A header you provided implies functionality that is not implemented");
    };
    refusingProxy() = std::move(made);
}

Peer motoRefusingConditions() {
    Peer peer = motoPeer();
    peer.name = "motoRefusingConditions";
    peer.endpoint = [] {
        if (!refusingProxy()) {
            renewRefusingProxy();
        }
        return refusingProxy()->endpoint();
    };
    return peer;
}

// Every test on the refusing server gets a proxy of its own.
class RefusingAwareTest : public FuseBucketTest {
  protected:
    void SetUp() override {
        if (std::string(GetParam().name) == "motoRefusingConditions") {
            refusingProxy().reset();
        }
        FuseBucketTest::SetUp();
    }
};

class ManyMountsTest : public RefusingAwareTest {
  protected:
    void TearDown() override { mounts.clear(); }

    void mount(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            mounts.push_back(std::make_unique<Mount>(temp.path() / ("m" + std::to_string(i)),
                                                     account, GetParam().secret, &scheduler));
            ASSERT_TRUE(mounts.back()->ready()) << "no mount";
            ASSERT_TRUE(std::filesystem::is_empty(mounts.back()->point()));
        }
    }

    // Every file of the bucket with its bytes (folder markers left out).
    Files stored() {
        Files files;
        try {
            for (const auto& key : keys()) {
                if (key.ends_with("/")) {
                    continue;
                }
                files[key] = bytesOf(key).value_or("<unreadable>");
            }
        } catch (const std::exception&) {
            // a listing failed while the server stored an object; asked again by the caller
        }
        return files;
    }

    // The bucket holds each of `saved` (under some name), and nothing else.
    bool holdsExactly(const std::multiset<std::string>& saved) {
        return within(std::chrono::seconds(30), [&] {
            std::multiset<std::string> found;
            for (const auto& [key, bytes] : stored()) {
                found.insert(bytes);
            }
            return found == saved;
        });
    }

    // Polls every mount until each shows what the bucket holds.
    bool allShowTheBucket() {
        return within(std::chrono::seconds(30), [&] {
            scheduler.advance(std::chrono::seconds(31));
            const Files bucket = stored();
            for (const auto& mounted : mounts) {
                if (shownIn(mounted->point()) != bucket) {
                    return false;
                }
            }
            return true;
        });
    }

    std::string describe() {
        std::ostringstream out;
        out << "bucket:";
        for (const auto& [key, bytes] : stored()) {
            out << " " << key << "=" << bytes;
        }
        for (const auto& mounted : mounts) {
            out << "\nmount:";
            for (const auto& [name, bytes] : shownIn(mounted->point())) {
                out << " " << name << "=" << bytes;
            }
        }
        return out.str();
    }

    testing::ManualClock clock;
    testing::ManualScheduler scheduler{clock};
    std::vector<std::unique_ptr<Mount>> mounts;
};

// Three mounts create one name, then save over it in place, by a safe save and remove it, each
// before polling; then the name and its folder are renamed. No save is lost at any step, and
// every mount ends showing the bucket.
TEST_P(ManyMountsTest, ThreeMountsWritingOneNameLoseNoSave) {
    mount(3);
    const auto& [a, b, c] = std::tie(mounts[0], mounts[1], mounts[2]);
    ASSERT_TRUE(shell(a->point(), "mkdir dir && printf a > dir/doc.txt"));
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return bytesOf("dir/doc.txt") == "a"; }));
    ASSERT_TRUE(shell(b->point(), "mkdir -p dir && printf b > dir/doc.txt"));
    // Its conflicted copy lands before the third mount writes: on a server that ignores
    // conditions, two copies named in one second would otherwise race for one name.
    ASSERT_TRUE(holdsExactly({"a", "b"})) << describe();
    ASSERT_TRUE(shell(c->point(), "mkdir -p dir && printf c > dir/doc.txt"));
    EXPECT_TRUE(holdsExactly({"a", "b", "c"})) << describe();
    EXPECT_EQ(bytesOf("dir/doc.txt"), "a");
    ASSERT_TRUE(allShowTheBucket()) << describe();

    // Each saves over dir/doc.txt knowing "a"; none polls between.
    ASSERT_TRUE(shell(a->point(), "printf a2 > dir/doc.txt"));
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return bytesOf("dir/doc.txt") == "a2"; }));
    ASSERT_TRUE(shell(b->point(),
                      "exec 3> dir/.doc.txt.tmp && printf b2 >&3 && "
                      "mv dir/.doc.txt.tmp dir/doc.txt && exec 3>&-"));
    ASSERT_TRUE(shell(c->point(), "rm dir/doc.txt"));
    EXPECT_TRUE(holdsExactly({"a2", "b", "c", "b2"})) << describe();
    EXPECT_EQ(bytesOf("dir/doc.txt"), "a2");
    ASSERT_TRUE(allShowTheBucket()) << describe();

    // A rename of the file on one mount, a save into it on another that has seen it.
    ASSERT_TRUE(shell(a->point(), "mv dir/doc.txt dir/moved.txt"));
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return bytesOf("dir/moved.txt") == "a2"; }));
    ASSERT_TRUE(shell(b->point(), "printf b3 > dir/doc.txt"));
    EXPECT_TRUE(holdsExactly({"a2", "b", "c", "b2", "b3"})) << describe();
    ASSERT_TRUE(allShowTheBucket()) << describe();

    // The folder renamed, then everything removed from another mount.
    ASSERT_TRUE(shell(c->point(), "mv dir renamed"));
    EXPECT_TRUE(holdsExactly({"a2", "b", "c", "b2", "b3"})) << describe();
    ASSERT_TRUE(allShowTheBucket()) << describe();
    for (const auto& [key, bytes] : stored()) {
        EXPECT_TRUE(key.starts_with("renamed/")) << key;
    }
    ASSERT_TRUE(shell(b->point(), "rm -r renamed"));
    EXPECT_TRUE(holdsExactly({})) << describe();
    EXPECT_TRUE(allShowTheBucket()) << describe();
}

INSTANTIATE_TEST_SUITE_P(Peers, ManyMountsTest,
                         ::testing::Values(motoPeer(), s3rverPeer(), motoRefusingConditions()),
                         [](const auto& info) { return std::string(info.param.name); });

// On a server that refuses conditions, the first conditional write of a fresh mount may be a
// removal or a rename of what it found in the bucket, not a creation whose probe learnt of the
// refusal first: it too reaches the bucket.
class FirstWriteTest : public RefusingAwareTest {};

TEST_P(FirstWriteTest, AFreshMountsFirstRemovalOrRenameReachesTheBucket) {
    struct Case {
        const char* command;
        std::set<std::string> before;
        std::set<std::string> after;
    };
    const Case cases[] = {
        {"rm doc.txt", {"doc.txt"}, {}},
        {"mv doc.txt moved.txt", {"doc.txt"}, {"moved.txt"}},
        {"mv dir renamed", {"dir/a.txt", "dir/b.txt"}, {"renamed/a.txt", "renamed/b.txt"}},
        {"rm -r dir", {"dir/a.txt", "dir/b.txt"}, {}},
    };
    int serial = 0;
    for (const Case& step : cases) {
        SCOPED_TRACE(step.command);
        for (const auto& key : keys()) {
            client->deleteObject(key);
        }
        for (const auto& key : step.before) {
            GetParam().put(bucket, key, "bytes of " + key);
        }
        Mount mount(temp.path() / ("fresh" + std::to_string(++serial)), account, GetParam().secret,
                    nullptr);
        ASSERT_TRUE(mount.ready()) << "no mount";
        EXPECT_TRUE(shell(mount.point(), step.command));
        std::set<std::string> files;
        EXPECT_TRUE(within(std::chrono::seconds(20), [&] {
            files.clear();
            for (const auto& key : keys()) {
                if (!key.ends_with("/")) {
                    files.insert(key);
                }
            }
            return files == step.after;
        }));
        for (const auto& key : step.after) {
            const std::string from = step.before.size() == 1
                                         ? *step.before.begin()
                                         : "dir/" + key.substr(key.find('/') + 1);
            EXPECT_EQ(bytesOf(key), "bytes of " + from);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, FirstWriteTest, ::testing::Values(motoRefusingConditions()),
                         [](const auto& info) { return std::string(info.param.name); });

// Holds the first write (PUT, COPY or DELETE) to one key at the proxy, after the writer's look,
// until released (at most 30 s); the write then goes on to the server.
class HeldWrite {
  public:
    void arm(std::string key) {
        std::lock_guard lock(mutex_);
        key_ = "/" + std::move(key);
        reached_ = false;
        released_ = false;
    }
    std::optional<FaultReply> pass(const CapturedRequest& request) {
        std::unique_lock lock(mutex_);
        const bool write = request.method == "PUT" || request.method == "DELETE";
        if (key_.empty() || reached_ || !write || !request.path().ends_with(key_)) {
            return std::nullopt;
        }
        reached_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return released_; });
        return std::nullopt;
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
    std::string key_;
    bool reached_ = false;
    bool released_ = false;
};

// Each case runs on a name of its own, `NAME` in its command, which shows "v1" when it runs.
struct HeldCase {
    const char* name;
    const char* command;
    std::multiset<std::string> end;  // every file of the name's case the bucket ends holding
};

// The first mount writes a file through a proxy that holds its write after its look; meanwhile
// the second mount saves "theirs" into it. When the write goes on, the save stays, and both
// mounts show it.
TEST_P(FuseBucketTest, AWriteHeldAfterItsLookKeepsASaveMadeMeanwhile) {
    const HeldCase cases[] = {
        {"inplace", "printf mine > NAME.txt", {"theirs", "mine"}},
        {"safe",
         "exec 3> .NAME.txt.tmp && printf mine >&3 && mv .NAME.txt.tmp NAME.txt && exec 3>&-",
         {"theirs", "mine"}},
        {"removed", "rm NAME.txt", {"theirs"}},
        {"renamed", "mv NAME.txt NAME-moved.txt", {"theirs", "v1"}},
    };
    // Hooks read `gate` until the proxy is gone: it is declared first.
    HeldWrite gate;
    testing::ForwardingProxy proxy(GetParam().endpoint(), testing::MotoServer::signing());
    proxy.before = [&](const CapturedRequest& request) { return gate.pass(request); };
    testing::ManualClock clock;
    testing::ManualScheduler scheduler{clock};
    AccountConfig proxied = account;
    proxied.endpoint = proxy.endpoint();
    auto first =
        std::make_unique<Mount>(temp.path() / "first", proxied, GetParam().secret, &scheduler);
    auto second =
        std::make_unique<Mount>(temp.path() / "second", account, GetParam().secret, &scheduler);
    ASSERT_TRUE(first->ready() && second->ready()) << "no mount";
    ASSERT_TRUE(std::filesystem::is_empty(first->point()));
    ASSERT_TRUE(std::filesystem::is_empty(second->point()));
    const auto pollUntil = [&](const std::function<bool()>& condition) {
        return within(std::chrono::seconds(30), [&] {
            scheduler.advance(std::chrono::seconds(31));
            return condition();
        });
    };

    for (const HeldCase& held : cases) {
        SCOPED_TRACE(held.name);
        const std::string name = std::string(held.name) + ".txt";
        ASSERT_TRUE(shell(first->point(), "printf v1 > " + name));
        ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return bytesOf(name) == "v1"; }));
        ASSERT_TRUE(pollUntil([&] { return readFile(second->point() / name) == "v1"; }));

        gate.arm(name);
        std::string command = held.command;
        for (auto at = command.find("NAME"); at != std::string::npos; at = command.find("NAME")) {
            command.replace(at, 4, held.name);
        }
        const auto script = temp.path() / "held.sh";
        std::ofstream(script, std::ios::trunc)
            << "cd '" << first->point().string() << "' && " << command << "\n";
        auto done = std::async(std::launch::async, [script] {
            return std::system(("timeout 30 sh '" + script.string() + "'").c_str());
        });
        const bool reached = gate.waitReached();
        if (reached) {
            EXPECT_TRUE(shell(second->point(), "printf theirs > " + name));
            EXPECT_TRUE(
                within(std::chrono::seconds(20), [&] { return bytesOf(name) == "theirs"; }));
        }
        gate.release();
        done.wait();
        ASSERT_TRUE(reached) << "the write never reached the proxy";

        const auto ofThisCase = [&] {
            std::multiset<std::string> found;
            for (const auto& key : keys()) {
                if (key.starts_with(held.name)) {
                    found.insert(bytesOf(key).value_or("<unreadable>"));
                }
            }
            return found;
        };
        EXPECT_TRUE(within(std::chrono::seconds(30), [&] { return ofThisCase() == held.end; }))
            << [&] {
                   std::string all;
                   for (const auto& key : keys()) {
                       all += " " + key + "=" + bytesOf(key).value_or("?");
                   }
                   return all;
               }();
        EXPECT_EQ(bytesOf(name), "theirs");
        for (const Mount* mounted : {first.get(), second.get()}) {
            EXPECT_TRUE(pollUntil([&] { return readFile(mounted->point() / name) == "theirs"; }))
                << mounted->point();
        }
    }
    second.reset();
    first.reset();
}

INSTANTIATE_TEST_SUITE_P(Peers, FuseBucketTest, ::testing::Values(motoPeer()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::host
