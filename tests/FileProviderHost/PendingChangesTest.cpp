/*
 * Tests how the daemon answers a request for a domain's pending changes. With no process holding
 * the replica, it counts straight from the replica database on disk. With a child served on the
 * domain's control socket, it asks that child. When the replica is held open but nothing answers,
 * it returns a null count plus a reason. The fixture registers one domain and creates its replica
 * folder, so each test writes local work into a Replica before asking. The last tests pin which
 * JSON answers the codec refuses and how it filters names.
 */
#include "FileProviderHost/PendingChanges.hpp"

#include <gtest/gtest.h>

#include "FileProviderHost/ChildControl.hpp"
#include "FileProviderHost/ControlSocket.hpp"
#include "FileProviderHost/DomainRegistry.hpp"
#include "FileProviderHost/HostError.hpp"
#include "FileProviderHost/Replica.hpp"
#include "Platform/FileProvider/FileProviderError.hpp"
#include "support/TempDir.hpp"

namespace corvane::testing {
namespace {

using nlohmann::json;

// A child that answers from its replica, as the domain process does.
class ReplicaChild final : public host::ChildControlHandler {
  public:
    // Holds a reference only, so the replica must outlive this handler and any server built on it.
    explicit ReplicaChild(host::Replica& replica) : replica_(replica) {}
    // Only pendingChanges is exercised here, so the other requests answer with nothing and do
    // nothing.
    json materialisedItems() override { return json::array(); }
    void evict(const std::string&) override {}
    // Uses the same function the domain process uses, so the count and names come from this
    // replica's own state.
    json pendingChanges() override { return host::childPendingChanges(replica_); }

  private:
    host::Replica& replica_;
};

class PendingChangesTest : public ::testing::Test {
  protected:
    // The registry keeps its state under the temporary folder; creating the replica folder lets
    // replicaFolder() below be opened at once.
    PendingChangesTest() : registry_(temp_.path() / "state") {
        registry_.add({kDomain, "Work"});
        std::filesystem::create_directories(registry_.replicaFolder(kDomain));
    }
    // Sends the request as {"identifier": ...}; the default asks about the one registered domain.
    json ask(const std::string& identifier = kDomain) {
        return host::answerPendingChanges(registry_, {{"identifier", identifier}});
    }
    std::filesystem::path replicaFolder() { return registry_.replicaFolder(kDomain) / "replica"; }
    // A file written here and never uploaded, one uploaded and written again, one uploaded and
    // unchanged, and a folder made here: two files would be lost.
    static void writeLocalWork(host::Replica& replica) {
        // A fixed date keeps the result independent of the clock.
        const platform::Date now(1'000'000);
        ASSERT_TRUE(replica.insertLocal(host::kRootInode, "draft.txt", false, now));
        ASSERT_TRUE(replica.insertLocal(host::kRootInode, "new folder", true, now));
        for (const char* name : {"edited.txt", "clean.txt"}) {
            fp::ItemProperties item;
            item.itemIdentifier = fp::ItemIdentifier(std::string("id-") + name);
            item.filename = name;
            item.contentType = fp::ContentType::data();
            item.documentSize = 3;
            item.itemVersion = fp::ItemVersion{{1}, {2}};
            ASSERT_TRUE(replica.apply(item));
        }
        // Marking edited.txt dirty is what makes it wait; clean.txt stays as uploaded, and the
        // folder is not a file, so the expected count is 2.
        replica.setDirty(replica.child(host::kRootInode, "edited.txt")->inode, true);
    }

    static constexpr const char* kDomain = "AAAAAAAA-AAAA-AAAA-AAAA-AAAAAAAAAAAA";
    TempDir temp_;
    host::DomainRegistry registry_;
};

TEST_F(PendingChangesTest, TheDaemonCountsInTheReplicaWhenNoChildAnswers) {
    EXPECT_EQ(ask(), host::pendingChangesToJson({0, {}}));  // never served: nothing written
    {
        // The scope closes the replica before asking, because a second opening of the same folder
        // is refused and the daemon must open it itself.
        host::Replica replica(replicaFolder());
        writeLocalWork(replica);
    }
    // The names show which files wait, the longest waiting first.
    EXPECT_EQ(ask(), host::pendingChangesToJson({2, {}, {"draft.txt", "edited.txt"}}));
}

TEST_F(PendingChangesTest, TheDaemonAsksTheRunningChild) {
    host::Replica replica(replicaFolder());
    // The replica stays open for the whole test, so the daemon cannot read the database and has to
    // rely on a child.
    writeLocalWork(replica);
    {
        // Open in a child that does not answer: the count cannot be had, and the answer says so.
        const auto answer = host::pendingChangesFromJson(ask());
        EXPECT_EQ(answer.files, std::nullopt);
        EXPECT_FALSE(answer.reason.empty());
    }
    ReplicaChild child(replica);
    // The server lives until the end of the test; the ask below reaches the child through it.
    const auto server = host::serveChildControl(registry_.replicaFolder(kDomain), child);
    EXPECT_EQ(host::pendingChangesFromJson(ask()),
              (host::PendingChanges{2, {}, {"draft.txt", "edited.txt"}}));
}

TEST_F(PendingChangesTest, AtMostTheFirstWaitingFilesAreNamed) {
    host::Replica replica(replicaFolder());
    // Two more files than the limit: the count must include all of them while the names stop at
    // the limit.
    for (std::size_t i = 0; i < host::kMaxPendingNames + 2; ++i) {
        ASSERT_TRUE(replica.insertLocal(host::kRootInode, "file" + std::to_string(i), false,
                                        platform::Date(1'000)));
    }
    ReplicaChild child(replica);
    const auto server = host::serveChildControl(registry_.replicaFolder(kDomain), child);
    const auto answer = host::pendingChangesFromJson(ask());
    EXPECT_EQ(answer.files, std::int64_t(host::kMaxPendingNames + 2));
    ASSERT_EQ(answer.names.size(), host::kMaxPendingNames);
    // file0 was inserted first, so it leads the names.
    EXPECT_EQ(answer.names.front(), "file0");
}

TEST_F(PendingChangesTest, AnUnregisteredDomainIsNotFound) {
    try {
        // An identifier that is not registered throws providerNotFound; a request with no
        // identifier at all throws a HostError instead.
        ask("BBBBBBBB-BBBB-BBBB-BBBB-BBBBBBBBBBBB");
        FAIL() << "answered";
    } catch (const fp::FileProviderError& error) {
        EXPECT_EQ(error.code(), fp::FileProviderErrorCode::providerNotFound);
    }
    EXPECT_THROW(host::answerPendingChanges(registry_, json::object()), host::HostError);
}

TEST_F(PendingChangesTest, OnlyACountOrNullIsAnAnswer) {
    // Refused: no object, no "files" key, a string, a negative, a fraction and a boolean.
    const std::vector<json> refused = {json::array(),   json::object(),   {{"files", "2"}},
                                       {{"files", -1}}, {{"files", 2.5}}, {{"files", true}}};
    for (const auto& answer : refused) {
        SCOPED_TRACE(answer.dump());
        EXPECT_THROW(host::pendingChangesFromJson(answer), host::HostError);
    }
    // A null count with a reason is accepted and means the count could not be had.
    EXPECT_EQ(host::pendingChangesFromJson({{"files", nullptr}, {"reason", "why"}}),
              (host::PendingChanges{std::nullopt, "why"}));
    // Names are optional (an older peer sends none); what is not a text is no name.
    EXPECT_EQ(host::pendingChangesFromJson({{"files", 2}, {"names", {"a.txt", 7}}}),
              (host::PendingChanges{2, {}, {"a.txt"}}));
}

}  // namespace
}  // namespace corvane::testing
