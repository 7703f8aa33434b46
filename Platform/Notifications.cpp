#include "Platform/Notifications.hpp"

#include "Platform/ContainerLayout.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "Platform/Errors.hpp"
#include "Platform/FileIO.hpp"

namespace corvane::platform {
namespace {

bool isPlainFileName(std::string_view name) {
    return !name.empty() && name.size() <= kMaxFileNameBytes && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Closes a descriptor once, on every path.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

  private:
    int fd_;
};

// The events that mean "posted": the close after a post's open, and a file renamed into place by
// anything that replaces it atomically.
constexpr std::uint32_t kPostedEvents = IN_CLOSE_WRITE | IN_MOVED_TO;
// The watch ends when the folder goes away; it is then made again.
constexpr std::uint32_t kWatchEvents = kPostedEvents | IN_DELETE_SELF | IN_MOVE_SELF;

// Makes the container, its "Corvane" folder and the notifications folder where they are missing,
// each with mode 0700; folders that exist are left as they are. (Creating parents the ordinary
// way would give them the umask's mode, readable by every user.)
void makePrivateFolders(const std::filesystem::path& container) {
    const ContainerLayout layout(container);
    const std::filesystem::path levels[] = {container, layout.corvaneFolder(),
                                            layout.notificationsFolder()};
    for (const auto& level : levels) {
        if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) {
            throw fileErrorFromErrno(errno, "Cannot create the notifications folder",
                                     level.string(), true);
        }
    }
}

}  // namespace

std::filesystem::path notificationsFolder(const std::filesystem::path& container) {
    return ContainerLayout(container).notificationsFolder();
}

void FolderNotificationPoster::post(std::string_view name) noexcept {
    if (!isPlainFileName(name)) {
        return;
    }
    try {
        const std::filesystem::path file = folder_ / std::string(name);
        // O_NONBLOCK: something else put at the name (a FIFO) must not stall the poster.
        // O_NOFOLLOW: a link put at the name must not redirect the write.
        int fd =
            ::open(file.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == ENOENT) {
            makePrivateFolders(container_);
            fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC,
                        0600);
        }
        if (fd < 0) {
            return;
        }
        // The time stamp tells a reader of the folder when the last post came.
        ::futimens(fd, nullptr);
        ::close(fd);  // the close is the event observers wait for
    } catch (...) {
        // Posting never fails visibly.
    }
}

struct NotificationObserver::State {
    std::filesystem::path container;
    std::filesystem::path folder;
    std::string name;
    std::function<void()> handler;
    Dispatch dispatch;
    Fd inotify;
    Fd wake;  // an eventfd: cancel() writes to it to end the watcher's poll
    int watch = -1;
    std::atomic<bool> cancelled{false};
    // Set by the watcher thread itself, so that cancel() can tell it is called from a handler
    // without reading the thread object another thread wrote.
    std::atomic<std::thread::id> watcher;

    void addWatch() {
        makePrivateFolders(container);
        watch = ::inotify_add_watch(inotify.get(), folder.c_str(), kWatchEvents | IN_ONLYDIR);
        if (watch < 0) {
            throw fileErrorFromErrno(errno, "Cannot watch the notifications folder",
                                     folder.string(), false);
        }
    }

    void deliver() {
        if (cancelled.load()) {
            return;
        }
        if (!dispatch) {
            handler();
            return;
        }
        // The call may outlive the observer object; it keeps only the handler.
        dispatch([handler = handler] { handler(); });
    }

    // Reads one batch of events; true when it held a post of our name.
    bool readBatch(bool& watchLost) {
        alignas(inotify_event) std::array<char, 16 * 1024> buffer;
        bool posted = false;
        for (;;) {
            const ssize_t n = ::read(inotify.get(), buffer.data(), buffer.size());
            if (n <= 0) {
                return posted;  // EAGAIN: the batch is done
            }
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                    watchLost = true;
                }
                // The name arrives padded with NULs up to `len`.
                const std::string_view eventName(event->name, ::strnlen(event->name, event->len));
                if ((event->mask & kPostedEvents) && eventName == name) {
                    posted = true;
                }
            }
        }
    }

    void run() {
        watcher.store(std::this_thread::get_id());
        std::array<pollfd, 2> fds{pollfd{inotify.get(), POLLIN, 0}, pollfd{wake.get(), POLLIN, 0}};
        while (!cancelled.load()) {
            fds[0].revents = 0;
            fds[1].revents = 0;
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            if (fds[1].revents != 0 || cancelled.load()) {
                return;
            }
            bool watchLost = false;
            if (readBatch(watchLost)) {
                deliver();
            }
            if (watchLost && !cancelled.load()) {
                // Someone removed the folder: make it again and go on watching, so that posts
                // after it was recreated are not lost for the life of the observer.
                ::inotify_rm_watch(inotify.get(), watch);
                try {
                    addWatch();
                } catch (const FileError&) {
                    return;
                }
            }
        }
    }
};

NotificationObserver::NotificationObserver(const std::filesystem::path& container,
                                           std::string_view name, std::function<void()> handler,
                                           Dispatch dispatch)
    : state_(std::make_shared<State>()) {
    if (!isPlainFileName(name)) {
        throw FileError(FileErrorCode::invalidFileName,
                        "The notification name is not a valid file name.");
    }
    state_->container = container;
    state_->folder = notificationsFolder(container);
    state_->name = std::string(name);
    state_->handler = std::move(handler);
    state_->dispatch = std::move(dispatch);
    Fd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (inotify.get() < 0) {
        throw fileErrorFromErrno(errno, "Cannot watch the notifications folder",
                                 state_->folder.string(), false);
    }
    Fd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (wake.get() < 0) {
        throw fileErrorFromErrno(errno, "Cannot watch the notifications folder",
                                 state_->folder.string(), false);
    }
    state_->inotify = std::move(inotify);
    state_->wake = std::move(wake);
    state_->addWatch();
    thread_ = std::thread([state = state_] { state->run(); });
}

NotificationObserver::~NotificationObserver() {
    cancel();
    if (thread_.joinable()) {
        // Only left when the handler dropped its own observer: the thread ends when the handler
        // returns, holding the state until then.
        thread_.detach();
    }
}

void NotificationObserver::cancel() {
    if (!state_->cancelled.exchange(true)) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(state_->wake.get(), &one, sizeof one);
    }
    // The watcher cannot wait for itself; a cancel from its handler leaves the join to a later
    // cancel or the destructor.
    if (state_->watcher.load() != std::this_thread::get_id() && thread_.joinable()) {
        thread_.join();
    }
}

}  // namespace corvane::platform
