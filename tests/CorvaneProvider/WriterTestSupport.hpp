// What the writer's tests share: the extension built through the scripted host with the real
// writer (its seams reachable), helpers for templates, changed items and local files, and a
// sleeper that records the waits it was asked for.
#pragma once

#include <mutex>
#include <vector>

#include "CorvaneProvider/S3ItemWriter.hpp"
#include "Platform/Errors.hpp"
#include "Platform/Logger.hpp"
#include "support/Eventually.hpp"
#include "tests/CorvaneProvider/ProviderTestSupport.hpp"

namespace corvane::testing {

// Returns at once and records each wait.
class RecordingSleeper : public platform::Sleeper {
  public:
    // Throws when the token is already cancelled, so a cancelled wait is never recorded; otherwise
    // it returns at once, so retries cost no real time.
    void sleep(std::chrono::nanoseconds duration, std::stop_token token) override {
        platform::throwIfCancelled(token);
        std::lock_guard lock(mutex_);
        waits_.push_back(duration);
    }
    // Returns a copy taken under the lock, so a test can read it while writer threads keep
    // sleeping.
    std::vector<std::chrono::nanoseconds> waits() const {
        std::lock_guard lock(mutex_);
        return waits_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::chrono::nanoseconds> waits_;
};

// The file error code an outcome carries, or 0.
inline int fileErrorCode(std::exception_ptr error) {
    // Rethrows the outcome to learn its type: a null outcome or any exception other than FileError
    // yields 0.
    try {
        if (error) {
            std::rethrow_exception(error);
        }
    } catch (const platform::FileError& e) {
        return e.code();
    } catch (...) {
    }
    return 0;
}

inline bool loggedLine(const platform::ScopedLogCapture& capture, platform::LogLevel level,
                       const std::string& prefix) {
    for (const auto& record : capture.records()) {
        // `rfind(prefix, 0) == 0` only tests a match at position 0, that is, that the message
        // starts with the prefix.
        if (record.level == level && record.message.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

class WriterFixture : public ProviderFixture {
  protected:
    ProviderEnvironment writerEnvironment() {
        ProviderEnvironment env = environment();
        env.sleeper = &sleeper;
        env.clock = &wallClock;
        // Copies the seams a test set before starting, then always overrides the sleeper and clock
        // with the fixture's own, so retries and conflict names use the recorded waits and the
        // manual time.
        env.makeWriter = [this](const WriterParts& parts) {
            S3ItemWriter::Seams s = seams;
            s.sleeper = &sleeper;
            s.clock = &wallClock;
            auto built = std::make_shared<S3ItemWriter>(parts, s);
            // Kept weak so the fixture never keeps the writer alive beyond the extension that owns
            // it.
            writer = built;
            return built;
        };
        // Every poller is null, so no change polling runs beside the writer.
        env.makePoller = [](const Backend&) { return std::shared_ptr<ChangePolling>(); };
        return env;
    }

    void startWriter() {
        // The account is saved before the host starts, so the extension finds it when the factory
        // builds it.
        saveAccount();
        host->start(FileProviderExtension::factory(writerEnvironment()));
    }

    void listRoot() { ASSERT_TRUE(host->list(fp::ItemIdentifier::rootContainer()).finished); }

    std::filesystem::path localFile(const std::string& name, const std::string& bytes) {
        const std::filesystem::path path = temp.path() / "local" / name;
        std::filesystem::create_directories(path.parent_path());
        platform::writeFileAtomically(path, bytes);
        return path;
    }

    static std::shared_ptr<const fp::Item> templateItem(
        const std::string& filename,
        fp::ItemIdentifier parent = fp::ItemIdentifier::rootContainer(),
        std::optional<fp::ContentType> type = std::nullopt) {
        fp::ItemProperties p;
        // A placeholder identifier for an item that is not yet stored.
        p.itemIdentifier = fp::ItemIdentifier("template");
        p.parentItemIdentifier = std::move(parent);
        p.filename = filename;
        p.contentType = std::move(type);
        return std::make_shared<fp::PlainItem>(p);
    }

    // The item of `key` as the host sees it, with `change` applied.
    template <typename Change>
    std::shared_ptr<const fp::Item> changedItem(const std::string& key, Change change) {
        const std::optional<ItemRecord> record = row(key);
        EXPECT_TRUE(record) << key;
        // Starts from the host's current view of the item, so `change` only needs to set the
        // fields under test.
        fp::ItemProperties p =
            fp::ItemProperties::of(*host->lookup(fp::ItemIdentifier(record->id)).item);
        change(p);
        return std::make_shared<fp::PlainItem>(p);
    }

    std::optional<ItemRecord> row(const std::string& key) { return openStore()->itemByKey(key); }

    // The name the writer gives the conflicted copy of `filename` made now.
    std::string conflictName(const std::string& filename, int number = 1) {
        const std::shared_ptr<S3ItemWriter> built = writer.lock();
        EXPECT_TRUE(built) << "no writer";
        // The name depends on the manual wall clock now, so this must be called at the same manual
        // time as the writer made the copy; without a writer the mark is empty.
        return S3ItemWriter::conflictFilename(filename, wallClock.wallNow(),
                                              built ? built->conflictMark() : "", number);
    }

    RecordingSleeper sleeper;
    ManualClock wallClock;
    S3ItemWriter::Seams seams;
    std::weak_ptr<S3ItemWriter> writer;
};

}  // namespace corvane::testing
