#include "Corvane/Core/StatusLineLog.hpp"

#include <gtest/gtest.h>

#include "Corvane/Core/DomainWatch.hpp"
#include "Corvane/ViewModels/StatusLine.hpp"
#include "support/PanelFixtures.hpp"

namespace corvane::app {
namespace {

using Direction = TransferRecord::Direction;
using State = TransferRecord::State;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The headless application's standard error, over the models it runs: the tray's status line,
// written as it changes.
struct HeadlessWorld {
    HeadlessWorld() { watch = DomainWatch::create({world.queue, world.service, {}}); }
    void startLog() {
        log = std::make_unique<StatusLineLog>(StatusLineLog::Dependencies{
            [this] {
                return viewmodels::textWithoutIcon(viewmodels::statusLine(
                    *world.transfers, world.domains->statusMessage(), watch.get()));
            },
            [this](const std::string& line) { written.push_back(line); },
            {&world.transfers->changed, &world.domains->changed, &watch->changed}});
    }
    // Answers the watch's question: `domain` is mounted and `files` of it wait.
    void answer(const fp::Domain& domain, std::int64_t files) {
        ASSERT_TRUE(world.service.releaseDomains({domain}));
        world.queue.runPending();
        ASSERT_TRUE(
            world.service.releasePending(domain.identifier, host::PendingChanges{files, {}}));
        world.queue.runPending();
    }

    testing::PanelWorld world;
    std::shared_ptr<DomainWatch> watch;
    std::unique_ptr<StatusLineLog> log;
    std::vector<std::string> written;
};

// Issue: without a display `corvane` wrote only "domain up" and the sweeper's lines, through an
// outage with uploads failing and files waiting; nothing said that files waited.
TEST(StatusLineLogTest, WaitingFilesAndFailuresAreWrittenAsTheyChangeAndOnlyThen) {
    HeadlessWorld w;
    const auto work = w.world.addAccount("Work", {});
    const fp::Domain domain{work.id.string(), "Work"};
    w.world.transfers->refresh();
    w.startLog();
    ASSERT_EQ(w.written.size(), 1u);  // the line as it stands at the start
    const std::string first = w.written.back();

    w.watch->start();
    w.answer(domain, 2);
    ASSERT_EQ(w.written.size(), 2u);
    EXPECT_TRUE(contains(w.written.back(), "Waiting to Upload")) << w.written.back();
    EXPECT_TRUE(contains(w.written.back(), "2 files")) << w.written.back();

    // Refreshes and questions that change nothing write nothing.
    for (int round = 0; round < 3; ++round) {
        w.world.queue.advance(DomainWatch::kInterval);
        w.answer(domain, 2);
    }
    EXPECT_EQ(w.written.size(), 2u);

    // An upload fails: the line changes, and says so.
    MetadataStore store(MetadataStore::databasePath(w.world.container.path(), work.id),
                        w.world.clock);
    auto failed = TransferRecord::start("a-id", "a.txt", Direction::upload, 10, w.world.clock);
    failed.state = State::failed;
    failed.error = "Could not connect to the server.";
    store.upsertTransfer(failed);
    w.world.transfers->refresh();
    ASSERT_EQ(w.written.size(), 3u);
    EXPECT_NE(w.written[2], w.written[1]);

    // Nothing waits any more and the failure is cleared: back to the first line.
    w.world.transfers->clearFinished();
    w.world.queue.advance(DomainWatch::kInterval);
    w.answer(domain, 0);
    EXPECT_EQ(w.written.back(), first);
    for (std::size_t i = 1; i < w.written.size(); ++i) {
        EXPECT_NE(w.written[i], w.written[i - 1]) << "a line written twice in a row";
    }
}

}  // namespace
}  // namespace corvane::app
