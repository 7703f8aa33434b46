// Runs operations one after another per text key, while operations under different keys run
// side by side. The extension keeps one per domain and runs every create, change and delete of an
// object through it, keyed by object key, so two requests on one key never overlap.
//
// run() blocks its caller: it queues the operation behind every earlier operation of the key (in
// the order the runs entered), waits for its turn, then runs the operation on the caller's own
// thread and returns its value or rethrows its error. A failed operation does not break the
// chain. Cancellation is cooperative and reaches only the caller's own operation: a cancelled
// caller still waits for its turn and then runs the operation with a cancelled token, and the
// operation decides how to end. An operation must not run() on its own key: it would wait for
// itself.
//
// Thread safety: every member function may be called from any thread at any time. The
// serializer must outlive every run() in progress; its owner keeps it for the domain's lifetime.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvane {

class KeyedSerializer {
  public:
    KeyedSerializer() = default;
    KeyedSerializer(const KeyedSerializer&) = delete;
    KeyedSerializer& operator=(const KeyedSerializer&) = delete;

    // Runs `operation(token)` once every earlier operation of `key` has ended. The token is
    // triggered when `caller` is (before or during the operation); nothing else is cancelled.
    template <typename Operation>
    auto run(const std::string& key, Operation&& operation, std::stop_token caller = {})
        -> std::invoke_result_t<Operation&, std::stop_token> {
        Ticket ticket = enter(key);
        // Marks this run's turn as over on every path, so a throwing operation never stalls the
        // runs queued behind it.
        struct Leave {
            KeyedSerializer& self;
            Ticket& ticket;
            ~Leave() { self.leave(ticket); }
        } leave{*this, ticket};

        waitForTurn(ticket);
        std::stop_source work;
        std::stop_callback forward(caller, [&work] { work.request_stop(); });
        return std::invoke(operation, work.get_token());
    }

    // The keys with an operation waiting or running, once each, in no particular order.
    std::vector<std::string> activeKeys() const;

    // How many runs have entered and not yet returned, waiting ones included. Lets a test know
    // that a run has taken its place in the order before it starts the next one.
    std::size_t runsInFlight() const;

  private:
    // Ends when the operation of one run has ended.
    struct Turn {
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;  // guarded by mutex
    };
    struct Ticket {
        std::string key;
        std::shared_ptr<Turn> previous;  // none when the key was idle
        std::shared_ptr<Turn> own;
    };

    Ticket enter(const std::string& key);
    static void waitForTurn(const Ticket& ticket);
    void leave(Ticket& ticket) noexcept;

    mutable std::mutex mutex_;
    // The latest run of each key with work in flight.
    std::map<std::string, std::shared_ptr<Turn>> tails_;  // guarded by mutex_
    std::size_t runsInFlight_ = 0;                        // guarded by mutex_
};

}  // namespace corvane
