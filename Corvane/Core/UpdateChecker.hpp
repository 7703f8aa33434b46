// Keeps the application current: 30 s after start and then daily (counted from start), and when
// the user asks, it fetches a small JSON manifest, compares its version with the running one and
// offers a newer one. Accepted, the archive is downloaded into a private folder made beside the
// installed bundle, unpacked there, its signature checked against the key pinned at build time,
// and the installed bundle swapped for it (moved back when the swap fails). Then a relaunch
// helper is started and the application ends.
//
// At most one manifest request, and at most one offer or download, is under way at a time.
// Archives come only from the maker's host over HTTPS, or from a loopback host when the manifest
// address is overridden in the user defaults. Redirects are not followed. Console lines begin
// "Corvane: "; alerts go through the AlertPresenter.
//
// Thread safety: main thread only; requests run on the worker and report back through the main
// queue. Build it with create(); every callback holds it weakly.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Corvane/Core/AppShell.hpp"
#include "Corvane/Core/BundleInfo.hpp"
#include "Corvane/Core/BundleMover.hpp"
#include "Corvane/Core/BundleSignature.hpp"
#include "Corvane/Core/MainQueue.hpp"
#include "Corvane/Core/ProcessRunner.hpp"
#include "Corvane/Core/UserDefaults.hpp"
#include "Corvane/Core/WorkerThread.hpp"
#include "Platform/HttpSession.hpp"

namespace corvane::app {

// The updater's own failures; what() is the text shown to the user.
class UpdateError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct UpdateManifest {
    std::string version;
    std::string url;
    std::optional<std::string> notes;
    bool operator==(const UpdateManifest&) const = default;
};

// Reads the manifest's JSON object: "version" and "url" text (an absolute URL), "notes" text
// or null when present. None for anything else.
std::optional<UpdateManifest> decodeUpdateManifest(std::string_view body);

class UpdateChecker : public std::enable_shared_from_this<UpdateChecker> {
  public:
    static constexpr std::string_view kManifestURLKey = "UpdateManifestURL";
    static constexpr std::string_view kIdentifierLine = "Identifier=com.pellmoorsoftware.corvane";
    static constexpr std::string_view kTeamLine = "TeamIdentifier=K2MW7QX4TB";
    static constexpr std::chrono::seconds kFirstCheck{30};
    static constexpr std::chrono::seconds kInterval{86'400};
    static constexpr std::chrono::seconds kTolerance{3'600};
    // Manifests are a few hundred bytes; archives a few tens of megabytes.
    static constexpr std::size_t kMaxManifestBytes = 1024 * 1024;
    static constexpr std::int64_t kMaxArchiveBytes = 1024LL * 1024 * 1024;

    struct Dependencies {
        MainQueue& queue;
        WorkerThread& worker;
        platform::HttpSession& http;
        UserDefaults& defaults;
        BundleInfo bundle;
        AlertPresenter& alerts;
        AppShell& shell;
        ProcessRunner& processes;
        BundleMover& mover;
        // The key update bundles must be signed with; none refuses every update.
        std::optional<Ed25519PublicKey> publicKey;
        // The maker's web host.
        std::string updateHost;
        // Where console lines go (stderr in the application).
        std::function<void(const std::string&)> console;
    };

    static std::shared_ptr<UpdateChecker> create(Dependencies dependencies);
    ~UpdateChecker();
    UpdateChecker(const UpdateChecker&) = delete;
    UpdateChecker& operator=(const UpdateChecker&) = delete;

    // Schedules the first check and the daily ones. Once.
    void start();
    // Starts one check unless one is under way. `interactive` also reports "up to date" and
    // failures in alerts.
    void check(bool interactive);

    // Whether an archive may be downloaded from `url`.
    static bool isAllowedDownloadURL(std::string_view url, bool manifestOverridden,
                                     std::string_view updateHost);

    bool isChecking() const { return checking_; }
    // True from the offer until the download or installation has ended.
    bool isBusy() const { return busy_; }

  private:
    explicit UpdateChecker(Dependencies dependencies);
    std::optional<std::string> manifestURL() const;
    std::string currentVersion() const;
    void handleManifest(std::optional<std::string> body, std::optional<std::string> transportError,
                        bool interactive);
    void offer(const UpdateManifest& manifest);
    void download(const UpdateManifest& manifest);
    void finishDownload(std::filesystem::path staging, std::optional<std::string> error);
    void install(const std::filesystem::path& zip, const std::filesystem::path& staging);
    void verify(const std::filesystem::path& bundle) const;
    void showAlert(std::string message, std::string informative, std::function<void()> then = {});
    void line(const std::string& text) const;

    Dependencies deps_;
    std::optional<MainQueue::WorkId> firstCheck_;
    std::optional<MainQueue::WorkId> timer_;
    bool checking_ = false;
    bool busy_ = false;
};

}  // namespace corvane::app
