// Named notifications without payload between processes of one user, in place of the platform's
// system-wide notification center: the extension posts "transfers changed", the application
// listens and reads the transfer rows again.
//
// Each name is a file in "<container>/Corvane/notifications/"; folders made on the way get mode
// 0700. Posting opens the file for writing (creating it with mode 0600) and closes it again;
// observers watch the folder with inotify and react to the close. Notifications coalesce: several
// posts that arrive together may give one handler call, never none. The folder lives in the user's
// 0700 container, so other users can neither post nor watch.
//
// Thread safety: NotificationPoster and FolderNotificationPoster are safe from any thread.
// NotificationObserver calls its handler on its own thread, or through the dispatch function it
// was given; cancel() and the destructor are called by the observer's owner, which may be the
// handler itself.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace corvane::platform {

// Posts a notification by name. Posting never blocks and never fails visibly: a notification
// that cannot be delivered is lost, which costs an observer one refresh.
class NotificationPoster {
  public:
    virtual ~NotificationPoster() = default;
    virtual void post(std::string_view name) noexcept = 0;
};

// The folder that holds the notification files of a container.
std::filesystem::path notificationsFolder(const std::filesystem::path& container);

class FolderNotificationPoster final : public NotificationPoster {
  public:
    // `container` is the shared container folder; it is not read from the environment here.
    explicit FolderNotificationPoster(std::filesystem::path container)
        : container_(std::move(container)), folder_(notificationsFolder(container_)) {}

    // A name that is not a plain file name (empty, ".", "..", holding "/" or NUL, over 255
    // bytes) is dropped.
    void post(std::string_view name) noexcept override;

  private:
    const std::filesystem::path container_;
    const std::filesystem::path folder_;
};

// Hands a handler call to the thread or queue it should run on.
using Dispatch = std::function<void(std::function<void()> call)>;

class NotificationObserver {
  public:
    // Starts watching at once: every post of `name` that begins after the constructor returned
    // leads to a handler call. Creates the folders when they are missing. Without
    // `dispatch` the handler runs on the observer's own thread. Throws FileError when the name is
    // not a plain file name or the folder cannot be watched.
    NotificationObserver(const std::filesystem::path& container, std::string_view name,
                         std::function<void()> handler, Dispatch dispatch = nullptr);
    // Cancels.
    ~NotificationObserver();
    NotificationObserver(const NotificationObserver&) = delete;
    NotificationObserver& operator=(const NotificationObserver&) = delete;

    // Stops watching. When it returns from another thread than the handler's, no handler call
    // runs or begins on the observer's thread; calls already handed to `dispatch` may still run.
    // Idempotent.
    void cancel();

    struct State;

  private:
    std::shared_ptr<State> state_;
    std::thread thread_;  // the watcher; joined or detached only by the observer's owner
};

}  // namespace corvane::platform
