// An extension that plays a remote bucket in memory, for the domain child's tests: it answers
// listings, fetches, writes and the change feed from its own model, records every call in order
// (with whether a contents file came and existed at the time), and can hold the completions of
// one kind of request until the test lets them go, so that a test sees what the host does while
// a request is in flight.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Errors.hpp"
#include "Platform/FileProvider/ContentType.hpp"
#include "Platform/FileProvider/FileProviderError.hpp"
#include "Platform/FileProvider/ReplicatedExtension.hpp"

namespace corvane::testing {

class ScriptedExtension final : public fp::ReplicatedExtension {
  public:
    struct Remote {
        std::string parent;
        std::string name;
        bool isFolder = false;
        std::string bytes;
        int version = 1;
    };
    struct Call {
        std::string kind;        // fetch, create, modify, delete, list, changes, anchor
        std::string identifier;  // the item's (create: its name)
        fp::ItemFields fields = fp::ItemFields::none;
        bool withContents = false;
        bool contentsExisted = false;
        std::string contents;  // the bytes of the contents file at the call
        std::optional<std::filesystem::path> contentsPath;  // the file the call came with
        std::optional<platform::Date> modified;             // create: the date the template carried
        bool gated = false;  // the request came with a commit gate, which it waited for
    };
    static Call callOf(std::string kind, std::string identifier,
                       fp::ItemFields fields = fp::ItemFields::none) {
        Call call;
        call.kind = std::move(kind);
        call.identifier = std::move(identifier);
        call.fields = fields;
        return call;
    }

    explicit ScriptedExtension(std::filesystem::path temporaryDirectory)
        : temporaryDirectory_(std::move(temporaryDirectory)) {
        std::filesystem::create_directories(temporaryDirectory_);
    }

    static std::string root() { return fp::ItemIdentifier::rootContainer().rawValue(); }

    std::string add(const std::string& parent, const std::string& name, bool isFolder,
                    const std::string& bytes = {}) {
        std::lock_guard lock(mutex_);
        const std::string id = "id" + std::to_string(++nextId_);
        remote_[id] = Remote{parent, name, isFolder, bytes, 1};
        return id;
    }
    // A remote change another client made: recorded in the change feed.
    void changeRemotely(const std::string& id, const std::string& bytes) {
        std::lock_guard lock(mutex_);
        remote_[id].bytes = bytes;
        ++remote_[id].version;
        journal_.push_back(id);
    }
    void addRemotely(const std::string& parent, const std::string& name, const std::string& bytes,
                     std::string* id = nullptr, bool isFolder = false) {
        const std::string made = add(parent, name, isFolder, bytes);
        std::lock_guard lock(mutex_);
        journal_.push_back(made);
        if (id) {
            *id = made;
        }
    }
    // Deletes the item and everything below it; the feed names only the item itself.
    void deleteRemotely(const std::string& id) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> gone{id};
        for (std::size_t i = 0; i < gone.size(); ++i) {
            for (const auto& [child, r] : remote_) {
                if (r.parent == gone[i]) {
                    gone.push_back(child);
                }
            }
        }
        for (const auto& each : gone) {
            remote_.erase(each);
        }
        journal_.push_back(id);
    }
    // Another client moved or renamed the item.
    void moveRemotely(const std::string& id, const std::string& parent, const std::string& name) {
        std::lock_guard lock(mutex_);
        remote_[id].parent = parent;
        remote_[id].name = name;
        journal_.push_back(id);
    }
    // The next upload of contents is settled as a conflict would be: the item ends up holding
    // `bytes`, and the answer asks for its contents to be fetched again.
    void resolveNextUploadTo(const std::string& bytes) {
        std::lock_guard lock(mutex_);
        resolveNext_ = bytes;
    }
    // From now on a creation reaches the remote side when it is asked for, as a request whose
    // bytes went out does, and a cancel only ends the answer: the item stays remotely.
    void createsLandBeforeTheirAnswer() {
        std::lock_guard lock(mutex_);
        createsLand_ = true;
    }
    // The answer to the next creation that landed is lost on its way back: it fails with
    // `error`, as a time-out does, while the item stays remotely.
    void loseNextLandedAnswer(std::exception_ptr error) {
        std::lock_guard lock(mutex_);
        lostAnswer_ = std::move(error);
    }
    // The next creation is stored under `name` instead, as a conflicted copy of a name taken
    // remotely is, and reaches the change feed before its answer (which a hold delays).
    void createNextAs(const std::string& name) {
        std::lock_guard lock(mutex_);
        createAs_ = name;
    }
    void expireAnchors() {
        std::lock_guard lock(mutex_);
        expiredBefore_ = journal_.size();
    }

    std::optional<Remote> remote(const std::string& id) const {
        std::lock_guard lock(mutex_);
        const auto found = remote_.find(id);
        if (found == remote_.end()) {
            return std::nullopt;
        }
        return found->second;
    }
    std::optional<std::string> idOf(const std::string& parent, const std::string& name) const {
        std::lock_guard lock(mutex_);
        for (const auto& [id, r] : remote_) {
            if (r.parent == parent && r.name == name) {
                return id;
            }
        }
        return std::nullopt;
    }

    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (const auto& call : calls()) {
            out.push_back(call.kind);
        }
        return out;
    }
    std::size_t count(const std::string& kind) const {
        std::size_t n = 0;
        for (const auto& call : calls()) {
            n += call.kind == kind;
        }
        return n;
    }

    // Completions of `kind` (fetch, create, modify, delete) wait until released.
    void hold(const std::string& kind) {
        std::lock_guard lock(mutex_);
        held_.insert(kind);
    }
    // Stops holding `kind` and answers what waited, in order.
    void release(const std::string& kind) {
        std::deque<std::function<void()>> waiting;
        {
            std::lock_guard lock(mutex_);
            held_.erase(kind);
            waiting = std::move(waiting_[kind]);
            waiting_.erase(kind);
        }
        for (auto& answer : waiting) {
            answer();
        }
    }
    // Gated writes waiting for their gate; gated writes whose gate was abandoned.
    int atGate() const { return atGate_; }
    int abandoned() const { return abandoned_; }
    std::size_t waiting(const std::string& kind) const {
        std::lock_guard lock(mutex_);
        const auto found = waiting_.find(kind);
        return found == waiting_.end() ? 0 : found->second.size();
    }
    // Runs `hook` on every request as it arrives, before it is answered (none: nothing).
    void setOnCall(std::function<void(const Call&)> hook) {
        std::lock_guard lock(mutex_);
        onCall_ = std::move(hook);
    }
    // The next create or modify succeeds but answers without an item, as a broken extension would.
    void answerNextWithoutItem(const std::string& kind) {
        std::lock_guard lock(mutex_);
        itemless_.insert(kind);
    }
    // Every create and modify for which `decide` answers an error fails with it (none: none
    // does). Unlike failNext from a hook, calls running at once cannot take each other's failure.
    void failWhere(std::function<std::exception_ptr(const Call&)> decide) {
        std::lock_guard lock(mutex_);
        failWhere_ = std::move(decide);
    }
    // The next request of `kind` (create, modify, delete, list) fails with `error`.
    void failNext(const std::string& kind, std::exception_ptr error) {
        std::lock_guard lock(mutex_);
        failures_[kind] = error;
    }

    // ---- fp::ReplicatedExtension ----

    void invalidate() override {}

    std::shared_ptr<fp::Progress> item(const fp::ItemIdentifier& identifier, const fp::Request&,
                                       fp::ItemCompletion completion) override {
        auto found = itemOf(identifier.rawValue());
        completion(found, found ? nullptr : noSuchItem());
        return fp::Progress::make();
    }

    std::shared_ptr<fp::Progress> fetchContents(const fp::ItemIdentifier& identifier,
                                                const std::optional<fp::ItemVersion>&,
                                                const fp::Request&,
                                                fp::FetchCompletion completion) override {
        record(callOf("fetch", identifier.rawValue()));
        auto progress = fp::Progress::make(1);
        if (onFetch) {
            onFetch(identifier.rawValue(), progress);
        }
        auto once = std::make_shared<std::once_flag>();
        // A reply's bytes and item are those of the version it began with, as a real download's.
        std::optional<Remote> began;
        std::shared_ptr<const fp::Item> beganItem;
        if (fetchesAnswerWhatTheyBegan) {
            began = remote(identifier.rawValue());
            beganItem = itemOf(identifier.rawValue());
        }
        auto answer = [this, identifier, completion, once, began, beganItem] {
            std::call_once(*once, [&] {
                const auto r = began ? began : remote(identifier.rawValue());
                if (!r) {
                    completion(std::nullopt, nullptr, noSuchItem());
                    return;
                }
                const std::filesystem::path file =
                    temporaryDirectory_ / ("fetch-" + std::to_string(++fetchFiles_));
                std::ofstream(file, std::ios::binary) << r->bytes;
                completion(file, beganItem ? beganItem : itemOf(identifier.rawValue()), nullptr);
            });
        };
        progress->setCancellationHandler([this, completion, once] {
            std::call_once(*once, [&] {
                ++cancelledFetches;
                completion(std::nullopt, nullptr,
                           std::make_exception_ptr(platform::CancellationError()));
            });
        });
        run("fetch", answer);
        return progress;
    }

    std::shared_ptr<fp::Progress> createItem(std::shared_ptr<const fp::Item> itemTemplate,
                                             fp::ItemFields fields,
                                             std::optional<std::filesystem::path> contents,
                                             fp::CreateItemOptions, const fp::Request& request,
                                             fp::WriteCompletion completion) override {
        const fp::ItemProperties p = fp::ItemProperties::of(*itemTemplate);
        Call call = callOf("create", p.filename, fields);
        call.modified = p.contentModificationDate;
        withContents(call, contents);
        call.gated = request.commitGate != nullptr;
        record(call);
        if (!passGate(call.kind, request, completion)) {
            return fp::Progress::make();
        }
        if (auto error = failureFor(call)) {
            completion(nullptr, fp::ItemFields::none, false, error);
            return fp::Progress::make();
        }
        if (takeItemless("create")) {
            completion(nullptr, fp::ItemFields::none, false, nullptr);
            return fp::Progress::make();
        }
        const bool isFolder = p.contentType == fp::ContentType::folder();
        bool landsFirst = false;
        {
            std::lock_guard lock(mutex_);
            landsFirst = createsLand_;
        }
        if (landsFirst) {
            const std::string id =
                made(p.parentItemIdentifier.rawValue(), p.filename, isFolder, call.contents);
            auto progress = fp::Progress::make(1);
            auto once = std::make_shared<std::once_flag>();
            progress->setCancellationHandler([completion, once] {
                std::call_once(*once, [&] {
                    completion(nullptr, fp::ItemFields::none, false,
                               std::make_exception_ptr(platform::CancellationError()));
                });
            });
            run("create", [=, this] {
                std::exception_ptr lost;
                {
                    std::lock_guard lock(mutex_);
                    lost = std::exchange(lostAnswer_, nullptr);
                }
                std::call_once(*once, [&] {
                    completion(lost ? nullptr : itemOf(id), fp::ItemFields::none, false, lost);
                });
            });
            return progress;
        }
        std::optional<std::string> renamed;
        {
            std::lock_guard lock(mutex_);
            renamed = std::exchange(createAs_, std::nullopt);
        }
        if (renamed) {
            std::string id;
            addRemotely(p.parentItemIdentifier.rawValue(), *renamed, call.contents, &id, isFolder);
            run("create",
                [=, this] { completion(itemOf(id), fp::ItemFields::none, false, nullptr); });
            return fp::Progress::make(1);
        }
        run("create", [=, this] {
            const std::string id =
                made(p.parentItemIdentifier.rawValue(), p.filename, isFolder, call.contents);
            completion(itemOf(id), fp::ItemFields::none, false, nullptr);
        });
        return fp::Progress::make(1);
    }

    std::shared_ptr<fp::Progress> modifyItem(std::shared_ptr<const fp::Item> item,
                                             const fp::ItemVersion& baseVersion,
                                             fp::ItemFields changedFields,
                                             std::optional<std::filesystem::path> contents,
                                             fp::ModifyItemOptions, const fp::Request& request,
                                             fp::WriteCompletion completion) override {
        const fp::ItemProperties p = fp::ItemProperties::of(*item);
        Call call = callOf("modify", p.itemIdentifier.rawValue(), changedFields);
        withContents(call, contents);
        call.gated = request.commitGate != nullptr;
        record(call);
        if (!passGate(call.kind, request, completion)) {
            return fp::Progress::make();
        }
        {
            std::lock_guard lock(mutex_);
            baseVersions_.push_back(fp::textOf(baseVersion.contentVersion));
        }
        if (auto error = takeFailure("modify")) {
            completion(nullptr, fp::ItemFields::none, false, error);
            return fp::Progress::make();
        }
        if (takeItemless("modify")) {
            completion(nullptr, fp::ItemFields::none, false, nullptr);
            return fp::Progress::make();
        }
        run("modify", [=, this] {
            bool refetch = false;
            {
                std::lock_guard lock(mutex_);
                auto found = remote_.find(p.itemIdentifier.rawValue());
                if (found == remote_.end()) {
                    completion(nullptr, fp::ItemFields::none, false, noSuchItemLocked());
                    return;
                }
                Remote& r = found->second;
                if (fp::contains(changedFields, fp::ItemFields::filename)) {
                    r.name = p.filename;
                }
                if (fp::contains(changedFields, fp::ItemFields::parentItemIdentifier)) {
                    r.parent = p.parentItemIdentifier.rawValue();
                }
                if (fp::contains(changedFields, fp::ItemFields::contents)) {
                    r.bytes = call.contents;
                    ++r.version;
                    if (resolveNext_) {
                        r.bytes = *std::exchange(resolveNext_, std::nullopt);
                        refetch = true;
                    }
                }
            }
            completion(itemOf(p.itemIdentifier.rawValue()), fp::ItemFields::none, refetch, nullptr);
        });
        return fp::Progress::make(1);
    }

    std::shared_ptr<fp::Progress> deleteItem(const fp::ItemIdentifier& identifier,
                                             const fp::ItemVersion& baseVersion,
                                             fp::DeleteItemOptions, const fp::Request&,
                                             fp::DeleteCompletion completion) override {
        const Call call = callOf("delete", identifier.rawValue());
        record(call);
        {
            std::lock_guard lock(mutex_);
            deleteBaseVersions_.push_back(fp::textOf(baseVersion.contentVersion));
        }
        if (auto error = failureFor(call)) {
            completion(error);
            return fp::Progress::make();
        }
        run("delete", [=, this] {
            std::lock_guard lock(mutex_);
            remote_.erase(identifier.rawValue());
            completion(nullptr);
        });
        return fp::Progress::make(1);
    }

    std::shared_ptr<fp::Enumerator> enumerator(const fp::ItemIdentifier& container,
                                               const fp::Request&) override {
        return std::make_shared<Listing>(*this, container.rawValue());
    }

    // Fetches that ended by cancellation.
    std::atomic<int> cancelledFetches{0};
    // Fetches answer with the bytes and item of the version they began with, not the one the
    // item has when they are answered. Set before the first fetch.
    bool fetchesAnswerWhatTheyBegan = false;
    // Runs as a fetch starts, with its progress (a test publishes the file a download writes);
    // set before the first fetch.
    std::function<void(const std::string& identifier, const std::shared_ptr<fp::Progress>&)>
        onFetch;

    std::vector<std::string> baseVersions() const {
        std::lock_guard lock(mutex_);
        return baseVersions_;
    }
    // The content versions deletions named as their base, in order.
    std::vector<std::string> deleteBaseVersions() const {
        std::lock_guard lock(mutex_);
        return deleteBaseVersions_;
    }

  private:
    class Listing final : public fp::Enumerator {
      public:
        Listing(ScriptedExtension& owner, std::string container)
            : owner_(owner), container_(std::move(container)) {}
        void enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer, fp::Page) override {
            owner_.record(callOf("list", container_));
            if (auto error = owner_.takeFailure("list")) {
                observer->finishEnumeratingWithError(error);
                return;
            }
            if (container_ != root() && !owner_.remote(container_)) {
                observer->finishEnumeratingWithError(noSuchItem());
                return;
            }
            fp::ItemList items;
            for (const auto& id : owner_.childrenOf(container_)) {
                items.push_back(owner_.itemOf(id));
            }
            observer->didEnumerate(items);
            observer->finishEnumerating(std::nullopt);
        }
        void enumerateChanges(std::shared_ptr<fp::ChangeObserver> observer,
                              fp::SyncAnchor from) override {
            owner_.record(callOf("changes", fp::textOf(from.bytes)));
            const std::size_t start = std::stoul(fp::textOf(from.bytes));
            std::vector<std::string> journal;
            std::size_t expiredBefore = 0;
            {
                std::lock_guard lock(owner_.mutex_);
                journal = owner_.journal_;
                expiredBefore = owner_.expiredBefore_;
            }
            if (start < expiredBefore) {
                observer->finishEnumeratingWithError(std::make_exception_ptr(
                    fp::FileProviderError(fp::FileProviderErrorCode::syncAnchorExpired)));
                return;
            }
            // One change a round, so that the host must follow moreComing.
            if (start < journal.size()) {
                const std::string& id = journal[start];
                if (auto item = owner_.itemOf(id)) {
                    observer->didUpdate({item});
                } else {
                    observer->didDeleteItems({fp::ItemIdentifier(id)});
                }
            }
            const std::size_t next = std::min(start + 1, journal.size());
            observer->finishEnumeratingChanges(fp::SyncAnchor{fp::bytesOf(std::to_string(next))},
                                               next < journal.size());
        }
        void currentSyncAnchor(std::function<void(std::optional<fp::SyncAnchor>)> done) override {
            owner_.record(callOf("anchor", ""));
            std::size_t size = 0;
            {
                std::lock_guard lock(owner_.mutex_);
                size = owner_.journal_.size();
            }
            done(fp::SyncAnchor{fp::bytesOf(std::to_string(size))});
        }
        void invalidate() override {}

      private:
        ScriptedExtension& owner_;
        std::string container_;
    };

    static std::exception_ptr noSuchItem() {
        return std::make_exception_ptr(
            fp::FileProviderError(fp::FileProviderErrorCode::noSuchItem));
    }
    std::exception_ptr noSuchItemLocked() { return noSuchItem(); }

    std::shared_ptr<const fp::Item> itemOf(const std::string& id) const {
        if (id == root()) {
            fp::ItemProperties p;
            p.itemIdentifier = fp::ItemIdentifier::rootContainer();
            p.parentItemIdentifier = fp::ItemIdentifier::rootContainer();
            p.contentType = fp::ContentType::folder();
            return std::make_shared<fp::PlainItem>(p);
        }
        const auto r = remote(id);
        if (!r) {
            return nullptr;
        }
        fp::ItemProperties p;
        p.itemIdentifier = fp::ItemIdentifier(id);
        p.parentItemIdentifier = fp::ItemIdentifier(r->parent);
        p.filename = r->name;
        p.contentType = r->isFolder ? fp::ContentType::folder() : fp::ContentType::data();
        if (!r->isFolder) {
            p.documentSize = static_cast<std::int64_t>(r->bytes.size());
        }
        p.contentModificationDate = platform::Date(1700000000000000);
        p.itemVersion = fp::ItemVersion{fp::bytesOf("v" + std::to_string(r->version)),
                                        fp::bytesOf(std::string("m\0x", 3))};
        return std::make_shared<fp::PlainItem>(p);
    }

    // What a creation makes: a folder whose name a folder has already is that folder, as one
    // key in a bucket is; so is a file whose name a file holding the very same bytes has (an
    // earlier attempt of the creation that landed).
    std::string made(const std::string& parent, const std::string& name, bool isFolder,
                     const std::string& bytes) {
        {
            std::lock_guard lock(mutex_);
            for (const auto& [id, r] : remote_) {
                if (r.parent == parent && r.name == name && r.isFolder == isFolder &&
                    (isFolder || r.bytes == bytes)) {
                    return id;
                }
            }
        }
        return add(parent, name, isFolder, bytes);
    }

    std::vector<std::string> childrenOf(const std::string& parent) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> ids;
        for (const auto& [id, r] : remote_) {
            if (r.parent == parent) {
                ids.push_back(id);
            }
        }
        return ids;
    }

    static void withContents(Call& call, const std::optional<std::filesystem::path>& contents) {
        call.withContents = fp::contains(call.fields, fp::ItemFields::contents);
        call.contentsPath = contents;
        if (contents) {
            call.contentsExisted = std::filesystem::exists(*contents);
            std::ifstream in(*contents, std::ios::binary);
            call.contents.assign(std::istreambuf_iterator<char>(in), {});
        }
    }

    void record(Call call) {
        std::function<void(const Call&)> hook;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(call);
            hook = onCall_;
        }
        if (hook) {
            hook(call);
        }
    }

    std::exception_ptr failureFor(const Call& call) {
        std::function<std::exception_ptr(const Call&)> decide;
        {
            std::lock_guard lock(mutex_);
            decide = failWhere_;
        }
        if (decide) {
            if (auto error = decide(call)) {
                return error;
            }
        }
        return takeFailure(call.kind);
    }

    // A gated write: what a multipart upload sends before its completion is the call itself;
    // the commit waits for the gate. False when the gate was abandoned: the write is answered as
    // cancelled, once a hold of `kind` (a server that hangs) lets it.
    bool passGate(const std::string& kind, const fp::Request& request,
                  const fp::WriteCompletion& completion) {
        if (!request.commitGate) {
            return true;
        }
        ++atGate_;
        const auto verdict = request.commitGate->wait({});
        --atGate_;
        if (verdict == platform::CommitGate::Verdict::go) {
            return true;
        }
        run(kind, [completion] {
            completion(nullptr, fp::ItemFields::none, false,
                       std::make_exception_ptr(platform::CancellationError()));
        });
        // Counted once its answer is held or given, so that a test seeing the count sees that.
        ++abandoned_;
        return false;
    }

    std::exception_ptr takeFailure(const std::string& kind) {
        std::lock_guard lock(mutex_);
        const auto found = failures_.find(kind);
        if (found == failures_.end()) {
            return nullptr;
        }
        auto error = found->second;
        failures_.erase(found);
        return error;
    }

    bool takeItemless(const std::string& kind) {
        std::lock_guard lock(mutex_);
        return itemless_.erase(kind) > 0;
    }

    void run(const std::string& kind, std::function<void()> answer) {
        {
            std::lock_guard lock(mutex_);
            if (held_.contains(kind)) {
                waiting_[kind].push_back(std::move(answer));
                return;
            }
        }
        answer();
    }

    const std::filesystem::path temporaryDirectory_;
    mutable std::mutex mutex_;
    std::map<std::string, Remote> remote_;
    std::vector<std::string> journal_;
    std::size_t expiredBefore_ = 0;
    std::optional<std::string> resolveNext_;
    bool createsLand_ = false;
    std::optional<std::string> createAs_;
    int nextId_ = 0;
    std::atomic<int> fetchFiles_{0};
    std::atomic<int> atGate_{0};
    std::atomic<int> abandoned_{0};
    std::vector<Call> calls_;
    std::vector<std::string> baseVersions_;
    std::vector<std::string> deleteBaseVersions_;
    std::set<std::string> held_;
    std::map<std::string, std::deque<std::function<void()>>> waiting_;
    std::map<std::string, std::exception_ptr> failures_;
    std::set<std::string> itemless_;
    std::function<void(const Call&)> onCall_;
    std::function<std::exception_ptr(const Call&)> failWhere_;
    std::exception_ptr lostAnswer_;
};

}  // namespace corvane::testing
