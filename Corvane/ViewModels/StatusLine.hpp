// The one status the tray icon and the panel header both show. The transfers decide it, except
// that a problem named in the domain manager's status line (the daemon out of reach, a refused
// import, a damaged accounts file, an account that cannot be mounted) turns an idle or merely
// finishing state into the attention state, with a one-line reason after "Attention Needed".
// Running transfers still show as such: they are what the user waits for.
//
// Thread safety: pure functions over their arguments; any thread.
#pragma once

#include <optional>
#include <string>

#include "Corvane/Core/TransfersModel.hpp"

namespace corvane::viewmodels {

// The short reason of a status line that reports a problem; none for no status line and for
// "No accounts configured", which only describes.
std::optional<std::string> problemReason(const std::optional<std::string>& statusMessage);

struct StatusLine {
    app::TransfersModel::Indicator indicator = app::TransfersModel::Indicator::idle;
    // Without the "Corvane: " prefix.
    std::string text;
    bool operator==(const StatusLine&) const = default;
};

StatusLine statusLine(const app::TransfersModel& transfers,
                      const std::optional<std::string>& statusMessage);

}  // namespace corvane::viewmodels
