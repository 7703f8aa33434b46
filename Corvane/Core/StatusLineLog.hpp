// Writes a status line out whenever it changes: how the application without a display shows what
// the tray item's tooltip would (files waiting for their upload, failures, folders not mounted),
// on standard error. The line is asked for again each time one of the followed signals fires, and
// written only when it differs from the last line written, so a refresh every few seconds that
// changes nothing writes nothing.
//
// Thread safety: main thread only, like the signals it follows; they must outlive it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Corvane/Core/Signal.hpp"

namespace corvane::app {

class StatusLineLog {
  public:
    struct Dependencies {
        // The status line as it stands now.
        std::function<std::string()> line;
        // Where a changed line goes.
        std::function<void(const std::string&)> write;
        // Whatever may change the line.
        std::vector<Signal*> sources;
    };

    // Writes the line as it stands, then follows the sources.
    explicit StatusLineLog(Dependencies dependencies);
    ~StatusLineLog();
    StatusLineLog(const StatusLineLog&) = delete;
    StatusLineLog& operator=(const StatusLineLog&) = delete;

    // Writes the line when it differs from the last one written.
    void check();

  private:
    // Constant after construction.
    Dependencies deps_;
    std::vector<std::pair<Signal*, Signal::Token>> tokens_;

    std::optional<std::string> written_;
};

}  // namespace corvane::app
