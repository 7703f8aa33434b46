// What the application learns by asking the file provider daemon every few seconds: whether it
// answers, whether each registered domain's folder is mounted, and which files of each domain
// wait for their upload. Asking is also what brings a daemon that died back: the manager client
// starts one when none answers, so the folders return within seconds instead of at the next
// request some other part happens to make. The files that wait are what the domain's replica
// holds as changed and not yet taken by the extension: they wait from their close on, whatever
// the server does, which no transfer row can say before an upload has started.
//
// One question is out at a time: a daemon slow to answer is not asked again meanwhile. Waiting
// files are counted only for folders that are mounted (a domain process serves them); for the
// others the last count stays.
//
// Thread safety: main thread only. Build it with create(); every callback holds it weakly.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Corvane/Core/DomainService.hpp"
#include "Corvane/Core/MainQueue.hpp"
#include "Corvane/Core/Signal.hpp"
#include "FileProviderHost/PendingChanges.hpp"
#include "Platform/FileProvider/Types.hpp"

namespace corvane::app {

class DomainWatch : public std::enable_shared_from_this<DomainWatch> {
  public:
    static constexpr std::chrono::seconds kInterval{2};

    struct Dependencies {
        MainQueue& queue;
        DomainService& service;
        // Whether a registered domain's folder is mounted now; empty: every one counts as mounted.
        std::function<bool(const fp::Domain&)> isMounted = {};
    };

    static std::shared_ptr<DomainWatch> create(Dependencies dependencies);
    ~DomainWatch();
    DomainWatch(const DomainWatch&) = delete;
    DomainWatch& operator=(const DomainWatch&) = delete;

    // Asks at once, then every kInterval.
    void start();
    // Asks now, unless a question is still out.
    void ask();

    // Why folders are missing: the daemon's failure while it does not answer, or the names of
    // the registered domains whose folders are not mounted; none while every folder is there
    // (and before the first answer).
    std::optional<std::string> mountProblem() const;
    // The files of the domain with `identifier` that wait for their upload, as last answered;
    // none before an answer or while the count cannot be learned.
    std::optional<host::PendingChanges> waiting(const std::string& identifier) const;

    // Emitted when an answer changed what the getters say.
    Signal changed;

    // The start of mountProblem() when folders are not mounted; their names follow.
    static constexpr std::string_view kNotMountedPrefix = "Not mounted: ";

  private:
    explicit DomainWatch(Dependencies dependencies);
    void domainsAnswered(std::vector<fp::Domain> domains, std::exception_ptr error);
    void pendingAnswered(std::uint64_t round, const std::string& identifier,
                         host::PendingChanges changes, std::exception_ptr error);

    // Constant after construction.
    Dependencies deps_;

    // Main thread.
    std::optional<MainQueue::WorkId> timer_;
    bool asking_ = false;
    // Counts the questions, so that a late count of an earlier one is not taken for this one.
    std::uint64_t round_ = 0;
    std::size_t countsOut_ = 0;
    // The domains of the last answer; kept while the daemon does not answer.
    std::vector<fp::Domain> domains_;
    std::optional<std::string> daemonFailure_;
    std::vector<std::string> unmounted_;
    std::map<std::string, host::PendingChanges> waiting_;
};

// Whether something is mounted at `mountPoint`, by the mount table `mountInfo` (the kernel's
// per-process table by default), which is read without touching the mount itself: asking a
// hung file system would hang the asker.
bool isMountPoint(const std::filesystem::path& mountPoint,
                  const std::filesystem::path& mountInfo = "/proc/self/mountinfo");

}  // namespace corvane::app
