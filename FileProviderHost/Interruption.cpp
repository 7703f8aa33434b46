/*
 * Lets an interrupt and its canceller arrive in either order: a canceller stored before the
 * interrupt runs when the interrupt comes, and one set after it runs at once.
 */
#include "FileProviderHost/Interruption.hpp"

#include <utility>

namespace corvane::host {

void Interruption::interrupt() {
    std::function<void()> canceller;
    {
        std::lock_guard lock(mutex_);
        if (interrupted_) {
            return;
        }
        interrupted_ = true;
        canceller = std::move(canceller_);
    }
    // Run outside the lock, so a canceller may call back into this object.
    if (canceller) {
        canceller();
    }
}

void Interruption::setCanceller(std::function<void()> canceller) {
    {
        std::lock_guard lock(mutex_);
        if (!interrupted_) {
            canceller_ = std::move(canceller);
            return;
        }
    }
    if (canceller) {
        canceller();
    }
}

bool Interruption::interrupted() const {
    std::lock_guard lock(mutex_);
    return interrupted_;
}

}  // namespace corvane::host
