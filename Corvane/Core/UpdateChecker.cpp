/*
 * Runs the update cycle in stages that hand off between the main queue and the worker. check()
 * fetches the manifest on the worker and posts the result to handleManifest(), which decodes it,
 * refuses download URLs off the allowed hosts, compares versions and calls offer(). Accepting the
 * offer leads to download(), which streams the archive on the worker into a fresh mkdtemp folder
 * beside the bundle. finishDownload() and install() then run on the main queue to unpack, verify,
 * swap and relaunch. checking_ guards the manifest stage and busy_ the offer-to-install stage;
 * every queued callback locks a weak pointer and does nothing once the checker is gone.
 */
#include "Corvane/Core/UpdateChecker.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "Corvane/Core/ArchiveExtractor.hpp"
#include "Corvane/Core/SemanticVersion.hpp"
#include "Platform/Errors.hpp"
#include "Platform/HttpMessage.hpp"

namespace corvane::app {

namespace {

// File name of the archive inside the staging folder; install() reads it back from the same path
// download() wrote.
constexpr std::string_view kArchiveName = "Corvane-update.zip";
// The only entry install() accepts at the top of the unpacked archive, and it must be a real
// folder.
constexpr std::string_view kBundleName = "Corvane.app";
// The installed bundle is moved here, inside staging, so a failed swap can be undone; removing
// staging after a successful swap deletes the old bundle with it.
constexpr std::string_view kBackupName = "Corvane-old.app";
// Run as sh -c with the new executable's path as the next argument, which sh assigns to $0; it
// waits half a second and then replaces the shell with that executable.
constexpr std::string_view kRelaunchScript = "sleep 0.5; exec \"$0\"";

// Streams a reply body into a file we created, up to a bound. An error reply's body (a web
// page) is not the archive: it is dropped, and the status is reported instead.
class FileSink final : public platform::HttpReplySink {
  public:
    // The descriptor is not owned: download() closes it on both the success and failure paths.
    FileSink(int fd, std::int64_t limit) : fd_(fd), limit_(limit) {}
    // Until a head arrives status_ stays 0, so succeeded() is false and any body bytes are
    // dropped.
    void head(const platform::HttpResponse& response) override { status_ = response.status; }
    void body(std::string_view bytes) override {
        if (!succeeded()) {
            return;
        }
        // The count is raised before writing, so a chunk that would cross the bound is refused
        // whole. With 10 bytes left under the limit, a 4096-byte chunk throws and writes nothing.
        // The exception leaves http.perform() and reaches download()'s handler.
        written_ += static_cast<std::int64_t>(bytes.size());
        if (written_ > limit_) {
            throw UpdateError("The update is larger than any update can be.");
        }
        // write() may take fewer bytes than offered. For example, 10 000 bytes with a 4096-byte
        // write leaves 5904 for the next pass.
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // A zero-byte write is treated as a failure, so the loop cannot spin forever.
            if (n <= 0) {
                throw platform::fileErrorFromErrno(errno, "write", "update archive", true);
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    bool succeeded() const { return status_ >= 200 && status_ < 300; }
    int status() const { return status_; }

  private:
    int fd_;
    std::int64_t limit_;
    std::int64_t written_ = 0;
    int status_ = 0;
};

// ASCII-only lowering, so scheme and host comparisons ignore case.
std::string lowered(std::string_view text) {
    return platform::toLowerAscii(text);
}

}  // namespace

// Parsing without exceptions turns malformed JSON into a non-object, which gives none, as does any
// missing or non-string "version" or "url". Extra keys are ignored.
std::optional<UpdateManifest> decodeUpdateManifest(std::string_view body) {
    const auto json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object()) {
        return std::nullopt;
    }
    const auto version = json.find("version");
    const auto url = json.find("url");
    if (version == json.end() || !version->is_string() || url == json.end() || !url->is_string()) {
        return std::nullopt;
    }
    UpdateManifest manifest;
    manifest.version = version->get<std::string>();
    manifest.url = url->get<std::string>();
    // A URL that does not parse or has no scheme, such as a relative path, refuses the whole
    // manifest; the host is judged later by isAllowedDownloadURL().
    const auto parsed = platform::HttpUrl::parse(manifest.url);
    if (!parsed || parsed->scheme.empty()) {
        return std::nullopt;
    }
    // An absent or null "notes" leaves notes empty, but any other non-string value refuses the
    // whole manifest.
    if (const auto notes = json.find("notes"); notes != json.end() && !notes->is_null()) {
        if (!notes->is_string()) {
            return std::nullopt;
        }
        manifest.notes = notes->get<std::string>();
    }
    return manifest;
}

// The constructor is private, so every checker is owned by a shared_ptr; weak_from_this() in the
// callbacks depends on that.
std::shared_ptr<UpdateChecker> UpdateChecker::create(Dependencies dependencies) {
    return std::shared_ptr<UpdateChecker>(new UpdateChecker(std::move(dependencies)));
}

UpdateChecker::UpdateChecker(Dependencies dependencies) : deps_(std::move(dependencies)) {}

// Cancels the first check if it has not run and the repeating timer. Worker tasks are not stopped
// here; their posted results find the weak pointer expired.
UpdateChecker::~UpdateChecker() {
    if (firstCheck_) {
        deps_.queue.cancel(*firstCheck_);
    }
    if (timer_) {
        deps_.queue.cancel(*timer_);
    }
}

// Without a console sink, the line is dropped.
void UpdateChecker::line(const std::string& text) const {
    if (deps_.console) {
        deps_.console("Corvane: " + text);
    }
}

// firstCheck_ is cleared inside its own callback so the destructor does not cancel work that has
// already run. Scheduled checks pass false, so their outcomes reach only the console.
void UpdateChecker::start() {
    std::weak_ptr<UpdateChecker> weak = weak_from_this();
    firstCheck_ = deps_.queue.postAfter(kFirstCheck, [weak] {
        if (auto self = weak.lock()) {
            self->firstCheck_.reset();
            self->check(false);
        }
    });
    // Counted from start, not from the first check.
    timer_ = deps_.queue.scheduleRepeating(kInterval, kTolerance, [weak] {
        if (auto self = weak.lock()) {
            self->check(false);
        }
    });
}

// Order: a string user default, then the bundle's address, then an HTTPS address built from
// updateHost. A non-string default is skipped.
std::optional<std::string> UpdateChecker::manifestURL() const {
    if (auto configured = deps_.defaults.stringValue(kManifestURLKey)) {
        return configured;
    }
    if (deps_.bundle.manifestURL) {
        return deps_.bundle.manifestURL;
    }
    return "https://" + deps_.updateHost + "/corvane/appcast.json";
}

// Falls back to "0" when the bundle has no short version.
std::string UpdateChecker::currentVersion() const {
    return deps_.bundle.shortVersion.value_or("0");
}

bool UpdateChecker::isAllowedDownloadURL(std::string_view url, bool manifestOverridden,
                                         std::string_view updateHost) {
    const auto parsed = platform::HttpUrl::parse(url);
    if (!parsed) {
        return false;
    }
    const auto host = lowered(parsed->host);
    if (manifestOverridden && (host == "127.0.0.1" || host == "localhost")) {
        return true;
    }
    const auto maker = lowered(updateHost);
    return lowered(parsed->scheme) == "https" && (host == maker || host == "www." + maker);
}

// checking_ is set here and cleared only in handleManifest(), which both the invalid-address path
// (synchronously) and the worker path (through the queue) reach.
void UpdateChecker::check(bool interactive) {
    if (checking_) {
        return;
    }
    checking_ = true;
    const auto address = manifestURL();
    const auto url = address ? platform::HttpUrl::parse(*address) : std::nullopt;
    // A URL that parses without a host, such as a file URL, is refused here as well.
    if (!url || url->host.empty()) {
        // A mistyped override is reported rather than silently replaced by another address.
        handleManifest(std::nullopt, "The update address is not a valid URL.", interactive);
        return;
    }
    platform::HttpRequest request;
    request.method = "GET";
    request.url = *url;
    request.timeout = std::chrono::seconds(60);
    request.headers.set("Cache-Control", "no-cache");
    std::weak_ptr<UpdateChecker> weak = weak_from_this();
    // These bind to the objects deps_ refers to, not to the checker, so the worker task does not
    // keep the checker alive.
    auto& http = deps_.http;
    auto& queue = deps_.queue;
    // The body is bounded by kMaxManifestBytes. Any exception's text becomes the transport error,
    // and the outcome always returns through the main queue.
    deps_.worker.run([weak, request, interactive, &http, &queue](std::stop_token stop) {
        std::optional<std::string> body;
        std::optional<std::string> error;
        try {
            // The status is not examined: whatever body came is read as the manifest.
            body = platform::fetch(http, request, stop, {}, kMaxManifestBytes).body;
        } catch (const std::exception& failure) {
            error = failure.what();
        }
        queue.post([weak, body = std::move(body), error = std::move(error), interactive] {
            if (auto self = weak.lock()) {
                self->handleManifest(body, error, interactive);
            }
        });
    });
}

// checking_ is cleared first, so a new check can start while a failure alert is still open. A body
// that arrived but does not decode carries no transport error, hence the "unreadable" fallback.
void UpdateChecker::handleManifest(std::optional<std::string> body,
                                   std::optional<std::string> transportError, bool interactive) {
    checking_ = false;
    const auto manifest = body ? decodeUpdateManifest(*body) : std::nullopt;
    if (!manifest) {
        line("update check failed: " + transportError.value_or("unreadable manifest"));
        if (interactive) {
            showAlert("Could not check for updates",
                      transportError.value_or("The update information was unreadable."));
        }
        return;
    }
    // The override is read again now, not when the check began.
    const bool overridden = deps_.defaults.stringValue(kManifestURLKey).has_value();
    if (!isAllowedDownloadURL(manifest->url, overridden, deps_.updateHost)) {
        line("refusing update URL off our origin: " + manifest->url);
        if (interactive) {
            showAlert("Could not check for updates",
                      "The update information pointed somewhere unexpected.");
        }
        return;
    }
    // Only a strictly newer version is offered; an equal or older one counts as up to date.
    if (SemanticVersion::isNewer(manifest->version, currentVersion())) {
        line("update " + manifest->version + " available (running " + currentVersion() + ")");
        offer(*manifest);
        return;
    }
    line("up to date (" + currentVersion() + ")");
    if (interactive) {
        showAlert("Corvane is up to date", "Version " + currentVersion() + " is the latest.");
    }
}

// The pressed button is ignored; `then`, if given, runs after the alert is dismissed.
void UpdateChecker::showAlert(std::string message, std::string informative,
                              std::function<void()> then) {
    deps_.shell.activate();
    AlertContent alert;
    alert.message = std::move(message);
    alert.informative = std::move(informative);
    deps_.alerts.present(alert, [then = std::move(then)](int) {
        if (then) {
            then();
        }
    });
}

// busy_ is cleared on any button but the first, or by finishDownload() after a failure alert. A
// successful install terminates with it still set.
void UpdateChecker::offer(const UpdateManifest& manifest) {
    // Alerts do not block here, so a second check could otherwise stack a second offer or
    // start a second download into the same bundle.
    if (busy_) {
        return;
    }
    busy_ = true;
    deps_.shell.activate();
    AlertContent alert;
    alert.message = "Corvane " + manifest.version + " is available";
    alert.informative = "You have " + currentVersion() + ".";
    if (manifest.notes && !manifest.notes->empty()) {
        alert.informative += "\n\n" + *manifest.notes;
    }
    alert.buttons = {"Install and Relaunch", "Later"};
    std::weak_ptr<UpdateChecker> weak = weak_from_this();
    deps_.alerts.present(alert, [weak, manifest](int button) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        if (button == 0) {
            self->download(manifest);
        } else {
            self->busy_ = false;
        }
    });
}

void UpdateChecker::download(const UpdateManifest& manifest) {
    const auto url = platform::HttpUrl::parse(manifest.url);
    platform::HttpRequest request;
    request.method = "GET";
    request.url = *url;  // checked when the manifest was read
    request.timeout = std::chrono::seconds(60);
    // A private folder beside the installed bundle: nobody else can plant or swap files in it
    // between the check and the move, and the swap stays on one file system.
    const auto parent = deps_.bundle.bundlePath.parent_path();
    std::weak_ptr<UpdateChecker> weak = weak_from_this();
    auto& http = deps_.http;
    auto& queue = deps_.queue;
    // parent is captured by value because the task outlives this call.
    deps_.worker.run([weak, request, parent, &http, &queue](std::stop_token stop) {
        std::filesystem::path staging;
        std::optional<std::string> error;
        try {
            // mkdtemp replaces the trailing XXXXXX in place and creates the folder with mode 0700.
            std::string pattern = (parent / ".Corvane-update-XXXXXX").string();
            if (::mkdtemp(pattern.data()) == nullptr) {
                throw platform::fileErrorFromErrno(errno, "create folder", pattern, true);
            }
            staging = pattern;
            const auto zip = staging / kArchiveName;
            // O_EXCL and O_NOFOLLOW require a new regular file, not a link left in place; mode
            // 0600.
            const int fd =
                ::open(zip.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0) {
                throw platform::fileErrorFromErrno(errno, "create", zip.string(), true);
            }
            // The inner handler only closes the descriptor and rethrows; the outer one turns any
            // std::exception into the error text.
            try {
                FileSink sink(fd, kMaxArchiveBytes);
                const auto end = http.perform(request, sink, {}, stop);
                // Said as what happened: a page or half an archive would otherwise be reported
                // as an archive that cannot be unpacked, or as a forged one.
                if (!sink.succeeded()) {
                    throw UpdateError(
                        "The update could not be downloaded: the server answered "
                        "with HTTP status " +
                        std::to_string(sink.status()) + ".");
                }
                // Checked after the status, so an error page is reported by its status even if it
                // was also cut short.
                if (end == platform::HttpBodyEnd::cutShort) {
                    throw UpdateError(
                        "The update download was cut short before it was complete. Try again "
                        "later.");
                }
            } catch (...) {
                ::close(fd);
                throw;
            }
            ::close(fd);
        } catch (const std::exception& failure) {
            error = failure.what();
        }
        // A stopped task removes staging itself, even after a complete download. Otherwise
        // finishDownload() removes it on error and install() removes it afterwards.
        if (stop.stop_requested()) {
            // Quitting: nothing will run on the main queue any more to install or clear it.
            if (!staging.empty()) {
                std::error_code ignored;
                std::filesystem::remove_all(staging, ignored);
            }
            return;
        }
        // staging is empty when mkdtemp failed.
        queue.post([weak, staging, error] {
            if (auto self = weak.lock()) {
                self->finishDownload(staging, error);
            }
        });
    });
}

void UpdateChecker::finishDownload(std::filesystem::path staging,
                                   std::optional<std::string> error) {
    std::weak_ptr<UpdateChecker> weak = weak_from_this();
    // Clears busy_ only after the failure alert is dismissed, so no new offer can appear over it.
    auto done = [weak] {
        if (auto self = weak.lock()) {
            self->busy_ = false;
        }
    };
    std::error_code ignored;
    if (error) {
        if (!staging.empty()) {
            std::filesystem::remove_all(staging, ignored);
        }
        showAlert("Update failed", *error, done);
        return;
    }
    try {
        install(staging / kArchiveName, staging);
    } catch (const std::exception& failure) {
        showAlert("Update failed", failure.what(), done);
    }
}

// Order matters: unpack, check the entry, verify, move the old bundle aside, move the new one in,
// and only then relaunch. keepStaging is set only when the old bundle could not be moved back;
// staging is then left on disk because it holds that bundle.
void UpdateChecker::install(const std::filesystem::path& zip,
                            const std::filesystem::path& staging) {
    bool keepStaging = false;
    std::error_code ignored;
    try {
        const auto unpacked = staging / "unpacked";
        // The throwing overload: a failure here reaches the outer handler and removes staging.
        std::filesystem::create_directory(unpacked);
        try {
            // The extractor's detail goes only to the console; the user sees a generic message.
            extractZip(zip, unpacked);
        } catch (const ArchiveError& failure) {
            line("update archive refused: " + std::string(failure.what()));
            throw UpdateError("The update archive could not be unpacked.");
        }
        const auto fresh = unpacked / kBundleName;
        // symlink_status makes a link with the bundle's name count as not a folder, so it is
        // refused.
        if (!std::filesystem::is_directory(std::filesystem::symlink_status(fresh))) {
            throw UpdateError("The update archive did not contain Corvane.app.");
        }
        verify(fresh);
        // Quarantine attributes do not exist here; there is nothing to clear.
        const auto current = deps_.bundle.bundlePath;
        const auto backup = staging / kBackupName;
        // If this move throws, the installed bundle is untouched and the outer handler removes
        // staging.
        deps_.mover.move(current, backup);
        try {
            deps_.mover.move(fresh, current);
        } catch (...) {
            try {
                deps_.mover.move(backup, current);
            } catch (const std::exception&) {
                keepStaging = true;
                line("could not put the previous bundle back; it is at " + backup.string());
            }
            throw;
        }
        line("updated bundle at " + current.string() + ", relaunching");
        std::filesystem::remove_all(staging, ignored);
        try {
            // Spawn errors are swallowed; terminate() is called either way.
            deps_.processes.spawnDetached("/bin/sh", {"-c", std::string(kRelaunchScript),
                                                      bundleExecutable(current).string()});
        } catch (const std::exception&) {
            // The new bundle is in place; it starts at the next launch.
        }
        deps_.shell.terminate();
    } catch (...) {
        if (!keepStaging) {
            std::filesystem::remove_all(staging, ignored);
        }
        throw;
    }
}

// A missing key is reported like a bad signature. After verification, the identity lines must
// include the team line and then the identifier line.
void UpdateChecker::verify(const std::filesystem::path& bundle) const {
    std::vector<std::string> identity;
    try {
        if (!deps_.publicKey) {
            throw BundleSignatureError("no update key was built in");
        }
        identity = verifyBundle(bundle, *deps_.publicKey);
    } catch (const BundleSignatureError& failure) {
        line("update signature refused: " + std::string(failure.what()));
        throw UpdateError("The update's code signature is invalid.");
    }
    // Whole lines: a line that merely contains the expected text could be chosen by anyone.
    auto has = [&identity](std::string_view expected) {
        return std::find(identity.begin(), identity.end(), expected) != identity.end();
    };
    if (!has(kTeamLine)) {
        throw UpdateError("The update was not signed by Pellmoor Software.");
    }
    if (!has(kIdentifierLine)) {
        throw UpdateError("The update is not Corvane.");
    }
}

}  // namespace corvane::app
