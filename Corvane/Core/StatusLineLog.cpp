/*
 * Connects check() to every source, writes the current line at once, and disconnects each saved
 * token on destruction.
 */
#include "Corvane/Core/StatusLineLog.hpp"

namespace corvane::app {

StatusLineLog::StatusLineLog(Dependencies dependencies) : deps_(std::move(dependencies)) {
    for (Signal* source : deps_.sources) {
        tokens_.emplace_back(source, source->connect([this] { check(); }));
    }
    check();
}

StatusLineLog::~StatusLineLog() {
    for (const auto& [source, token] : tokens_) {
        source->disconnect(token);
    }
}

void StatusLineLog::check() {
    std::string line = deps_.line();
    // written_ starts empty, so the first check writes even an empty line.
    if (written_ == line) {
        return;
    }
    deps_.write(line);
    written_ = std::move(line);
}

}  // namespace corvane::app
