/*
 * Watches the accounts file's folder from a thread of its own and posts a call to the main queue
 * when an event names the accounts file. The thread polls the inotify descriptor and an eventfd
 * together. The destructor clears the shared alive flag, wakes the poll through the eventfd and
 * joins. State is held by a shared_ptr whose copy the thread keeps until it returns.
 */
#include "Corvane/Core/AccountsFileWatch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "Platform/ContainerLayout.hpp"
#include "Platform/Errors.hpp"
#include "SharedModels/AccountStore.hpp"

namespace corvane::app {

namespace {

// Written in place (closed after writing), replaced by a rename, or removed.
constexpr std::uint32_t kFileEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;

}  // namespace

struct AccountsFileWatch::State {
    int inotify = -1;
    int wake = -1;  // an eventfd: the destructor writes to it to end the watcher's poll
    std::string name;
    MainQueue* queue = nullptr;
    std::function<void()> changed;
    // Checked on the main queue: a call already posted when the watch went does nothing.
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);

    ~State() {
        if (inotify >= 0) {
            ::close(inotify);
        }
        if (wake >= 0) {
            ::close(wake);
        }
    }

    // Reads what is there; true when it concerned the accounts file.
    bool readBatch() {
        alignas(inotify_event) std::array<char, 16 * 1024> buffer;
        bool touched = false;
        for (;;) {
            const ssize_t n = ::read(inotify, buffer.data(), buffer.size());
            // The descriptor is non-blocking, so once it is drained, read fails and the batch
            // ends.
            if (n <= 0) {
                return touched;
            }
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
                // Each event is its header plus len name bytes padded with NULs, which strnlen
                // trims before the name is compared.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                const std::string_view eventName(event->name, ::strnlen(event->name, event->len));
                // Events for other files are skipped; watching the folder rather than the file
                // keeps a replacement by rename visible.
                if ((event->mask & kFileEvents) != 0 && eventName == name) {
                    touched = true;
                }
            }
        }
    }

    void run() {
        std::array<pollfd, 2> fds{pollfd{inotify, POLLIN, 0}, pollfd{wake, POLLIN, 0}};
        for (;;) {
            fds[0].revents = 0;
            fds[1].revents = 0;
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            // The wake is checked first: when both are ready, the thread ends without reading or
            // posting.
            if (fds[1].revents != 0) {
                return;
            }
            if (readBatch()) {
                // The flag and handler are copied into the call, so it needs nothing of State; a
                // batch of several events posts one call.
                queue->post([alive = alive, changed = changed] {
                    if (alive->load()) {
                        changed();
                    }
                });
            }
        }
    }
};

AccountsFileWatch::AccountsFileWatch(const std::filesystem::path& container, MainQueue& queue,
                                     std::function<void()> changed)
    : state_(std::make_shared<State>()) {
    const auto folder = AccountStore::corvaneFolderURL(container);
    state_->name = std::string(platform::ContainerLayout::accountsFileName);
    state_->queue = &queue;
    state_->changed = std::move(changed);
    state_->inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    state_->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (state_->inotify < 0 || state_->wake < 0 ||
        ::inotify_add_watch(state_->inotify, folder.c_str(), kFileEvents | IN_ONLYDIR) < 0) {
        throw platform::fileErrorFromErrno(errno, "Cannot watch the accounts file's folder",
                                           folder.string(), false);
    }
    thread_ = std::thread([state = state_] { state->run(); });
}

AccountsFileWatch::~AccountsFileWatch() {
    // Cleared before the wake, so a call already on the queue finds it false and does nothing.
    state_->alive->store(false);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(state_->wake, &one, sizeof one);
    thread_.join();
}

}  // namespace corvane::app
