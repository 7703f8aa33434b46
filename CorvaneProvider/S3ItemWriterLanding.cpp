// The second look after a write landed (LandingChecks): another writer's object that replaced
// this writer's unseen keeps this writer's bytes beside it as a conflicted copy.
#include <unistd.h>

#include <filesystem>

#include "CorvaneProvider/S3ItemWriter.hpp"
#include "Platform/Uuid.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// A second name of the bytes a write sent, so that they outlive the caller's file (the host
// writes a shared file through a copy); removed with the last owner.
class HeldBytes {
  public:
    explicit HeldBytes(fs::path path) : path_(std::move(path)) {}
    ~HeldBytes() {
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    HeldBytes(const HeldBytes&) = delete;
    HeldBytes& operator=(const HeldBytes&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

}  // namespace

void S3ItemWriter::checkLandingLater(const ItemRecord& landed,
                                     const std::optional<fs::path>& contents) {
    if (!landings_ || !contents || landed.size == 0 ||
        landed.s3Key.size() < landed.filename.size()) {
        return;
    }
    // Beside the file it links to: the same file system, and the host's own folder of
    // snapshots, which it empties at its next start.
    const fs::path held =
        contents->parent_path() / ("." + platform::Uuid::random().string() + ".landed");
    if (::link(contents->c_str(), held.c_str()) != 0) {
        log_.info("no second look at %{private}s: its bytes cannot be held", landed.s3Key);
        return;
    }
    auto bytes = std::make_shared<HeldBytes>(held);
    const platform::Date landedAt = seams_.clock->wallNow();
    const std::string prefix = landed.s3Key.substr(0, landed.s3Key.size() - landed.filename.size());
    landings_->add([this, landed, prefix, landedAt, bytes](std::stop_token stop) {
        runClaimed<bool>(
            landed.id, [&] { return Claims{{landed.s3Key}}; },
            [&](const Claims&, std::stop_token token) -> std::optional<bool> {
                keepIfReplacedUnseen(landed, prefix, landedAt, bytes->path(), token);
                checkpoint("landingChecked", landed.s3Key);
                return true;
            },
            stop);
    });
}

void S3ItemWriter::keepIfReplacedUnseen(const ItemRecord& landed, const std::string& prefix,
                                        platform::Date landedAt, const fs::path& bytes,
                                        std::stop_token stop) {
    // Moved or removed here since: what is at the key is not this write's business any more.
    const std::optional<ItemRecord> row = store_->itemById(landed.id);
    if (!row || row->s3Key != landed.s3Key) {
        return;
    }
    const std::optional<S3ObjectInfo> there = objectAt(landed.s3Key, stop);
    if (!there || there->etag == landed.etag || ownWrites_.didPut(landed.id, there->etag)) {
        return;
    }
    // Bytes last changed before this write landed cannot be an edit of it: their writer
    // looked before it was there. A later date is a save made over it, which replaces it.
    const std::optional<platform::Date> written = there->mtime();
    if (!written || !(*written < landedAt)) {
        return;
    }
    log_.notice(
        "%{private}s was replaced unseen by another writer as it landed: its bytes "
        "go to a conflicted copy",
        landed.s3Key);
    writeConflictedCopy(landed.parentId, prefix, landed.filename, bytes, fp::Progress::make(),
                        stop);
}

}  // namespace corvane
