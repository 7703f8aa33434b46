// Tells the application when the accounts file changes underneath it: corvane-account adds and
// removes accounts, and a person may edit the file by hand. Without it a running application kept
// showing a removed account, and saving its form wrote the account back.
//
// It watches the file's folder with inotify (the file is replaced by a rename when written) and
// calls its handler on the main queue; several changes that come together may give one call,
// never none. What changed is for the handler to read.
//
// Thread safety: build and destroy on the main thread. The watcher's own thread only posts to
// the queue; once the destructor returned, no handler call starts.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "Corvane/Core/MainQueue.hpp"

namespace corvane::app {

class AccountsFileWatch {
  public:
    // `container` is the shared container; its "Corvane" folder is made when missing. Throws
    // FileError when the folder cannot be watched. `queue` must outlive this object.
    AccountsFileWatch(const std::filesystem::path& container, MainQueue& queue,
                      std::function<void()> changed);
    ~AccountsFileWatch();
    AccountsFileWatch(const AccountsFileWatch&) = delete;
    AccountsFileWatch& operator=(const AccountsFileWatch&) = delete;

    struct State;

  private:
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace corvane::app
