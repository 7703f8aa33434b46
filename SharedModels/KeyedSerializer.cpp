#include "SharedModels/KeyedSerializer.hpp"

namespace corvane {

KeyedSerializer::Ticket KeyedSerializer::enter(const std::string& key) {
    Ticket ticket{key, nullptr, std::make_shared<Turn>()};
    std::lock_guard lock(mutex_);
    auto& tail = tails_[key];
    ticket.previous = std::move(tail);
    tail = ticket.own;
    ++runsInFlight_;
    return ticket;
}

void KeyedSerializer::waitForTurn(const Ticket& ticket) {
    if (!ticket.previous) {
        return;
    }
    // Deliberately not cancellable: a cancelled run still keeps its place in the order.
    std::unique_lock lock(ticket.previous->mutex);
    ticket.previous->ended.wait(lock, [&] { return ticket.previous->done; });
}

void KeyedSerializer::leave(Ticket& ticket) noexcept {
    {
        std::lock_guard lock(ticket.own->mutex);
        ticket.own->done = true;
    }
    ticket.own->ended.notify_all();
    std::lock_guard lock(mutex_);
    --runsInFlight_;
    const auto it = tails_.find(ticket.key);
    // Only the latest run of a key removes it; a later run has chained behind this one otherwise.
    if (it != tails_.end() && it->second == ticket.own) {
        tails_.erase(it);
    }
}

std::size_t KeyedSerializer::runsInFlight() const {
    std::lock_guard lock(mutex_);
    return runsInFlight_;
}

std::vector<std::string> KeyedSerializer::activeKeys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> keys;
    keys.reserve(tails_.size());
    for (const auto& [key, turn] : tails_) {
        keys.push_back(key);
    }
    return keys;
}

}  // namespace corvane
