// Runs operations one after another per text key, while operations under different keys run
// side by side. The extension keeps one per domain and runs every create, change and delete of an
// object through it, keyed by object key, so two requests on one key never overlap.
//
// A run claims one or more keys. A claim on a key alone meets claims on the same key; a claim on
// a folder (scope `subtree`) also meets every claim on a key that begins with the folder's key,
// in both directions: a folder move waits for the work already queued inside the folder, and
// work inside the folder that comes later waits for the move. Runs whose claims meet run in the
// order they entered; a run waits for every earlier run whose claims meet its own, so no two
// runs can wait for each other in a circle.
//
// run() blocks its caller: it takes its place in the order, waits for its turn, then runs the
// operation on the caller's own thread and returns its value or rethrows its error. A failed
// operation does not break the chain. Cancellation is cooperative and reaches only the caller's
// own operation: a cancelled caller still waits for its turn and then runs the operation with a
// cancelled token, and the operation decides how to end.
//
// An operation may run() again on the same serializer (for a key it found only while it ran).
// That nested run takes its enclosing run's place in the order: it waits for earlier runs and
// for runs already running whose claims meet its own, never for its enclosing run or for later
// runs still waiting. It must not claim a key that a run waiting on its enclosing run holds.
//
// Thread safety: every member function may be called from any thread at any time. A Place is
// used on the thread that took it. The serializer must outlive every run and every Place; its
// owner keeps it for the domain's lifetime.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvane {

class KeyedSerializer {
  private:
    struct Entry;

  public:
    struct Claim {
        enum class Scope {
            key,      // the key alone
            subtree,  // the key and every key that begins with it (a folder and its contents)
        };
        std::string key;
        Scope scope = Scope::key;

        // Whether work under the two claims may not overlap.
        bool meets(const Claim& other) const;
    };

    // A run's place in the order, from enter() until it is destroyed (or handed to run()).
    class Place {
      public:
        Place(Place&& other) noexcept : owner_(other.owner_), entry_(other.entry_) {
            other.owner_ = nullptr;
        }
        Place& operator=(Place&&) = delete;
        ~Place();

        const std::vector<Claim>& claims() const;

      private:
        friend class KeyedSerializer;
        Place(KeyedSerializer* owner, std::list<Entry>::iterator entry)
            : owner_(owner), entry_(entry) {}
        KeyedSerializer* owner_;
        std::list<Entry>::iterator entry_;
    };

    KeyedSerializer() = default;
    KeyedSerializer(const KeyedSerializer&) = delete;
    KeyedSerializer& operator=(const KeyedSerializer&) = delete;

    // Takes a place in the order for `claims` without waiting. Lets a caller decide its claims
    // and take its place in one step of its own locking.
    [[nodiscard]] Place enter(std::vector<Claim> claims);

    // Runs `operation(token)` in `place` once every earlier run whose claims meet it has ended.
    // The token is triggered when `caller` is (before or during the operation); nothing else is
    // cancelled.
    template <typename Operation>
    auto run(Place place, Operation&& operation, std::stop_token caller = {})
        -> std::invoke_result_t<Operation&, std::stop_token> {
        waitForTurn(place);
        // Leaves the running state on every path, so nested runs of this thread see the truth.
        struct Running {
            KeyedSerializer& self;
            Place& place;
            ~Running() { self.stopRunning(place); }
        } running{*this, place};
        std::stop_source work;
        std::stop_callback forward(caller, [&work] { work.request_stop(); });
        return std::invoke(operation, work.get_token());
    }

    template <typename Operation>
    auto run(std::vector<Claim> claims, Operation&& operation, std::stop_token caller = {})
        -> std::invoke_result_t<Operation&, std::stop_token> {
        return run(enter(std::move(claims)), std::forward<Operation>(operation), std::move(caller));
    }

    template <typename Operation>
    auto run(const std::string& key, Operation&& operation, std::stop_token caller = {})
        -> std::invoke_result_t<Operation&, std::stop_token> {
        return run(std::vector<Claim>{Claim{key}}, std::forward<Operation>(operation),
                   std::move(caller));
    }

    // The keys claimed by runs waiting or running, once each, in no particular order.
    std::vector<std::string> activeKeys() const;

    // How many runs have entered and not yet returned, waiting ones included. Lets a test know
    // that a run has taken its place in the order before it starts the next one.
    std::size_t runsInFlight() const;

  private:
    struct Entry {
        std::uint64_t order = 0;
        std::vector<Claim> claims;
        bool running = false;              // guarded by mutex_
        const Entry* enclosing = nullptr;  // the run this one is nested in
    };

    void waitForTurn(Place& place);
    void stopRunning(Place& place) noexcept;
    void leave(std::list<Entry>::iterator entry) noexcept;
    bool mustWait(const Entry& entry) const;  // with mutex_ held

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::list<Entry> entries_;     // guarded by mutex_; every run entered and not yet left
    std::uint64_t nextOrder_ = 0;  // guarded by mutex_
};

}  // namespace corvane
