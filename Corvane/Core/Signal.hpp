// A change announcement without payload: observers learn that something they read may have
// changed and read it again. Emitted on every assignment of a published value, also when the
// value stayed the same, because views rely on being told.
//
// Thread safety: main thread only, like the models that own it.
#pragma once

#include <cstddef>
#include <functional>
#include <map>

namespace corvane::app {

class Signal {
  public:
    using Token = std::size_t;

    Token connect(std::function<void()> handler) {
        const Token token = next_++;
        handlers_.emplace(token, std::move(handler));
        return token;
    }
    void disconnect(Token token) { handlers_.erase(token); }

    // A handler may disconnect itself or others while the signal is emitted; those removed
    // before their turn are not called.
    void emit() {
        for (Token token = 0; token < next_; ++token) {
            const auto found = handlers_.find(token);
            if (found == handlers_.end()) {
                continue;
            }
            auto handler = found->second;  // a copy: the handler may disconnect itself
            handler();
        }
    }

  private:
    std::map<Token, std::function<void()>> handlers_;
    Token next_ = 0;
};

}  // namespace corvane::app
