// The one status the tray icon and the panel header both show. The transfers decide it, except
// that a problem named in the domain manager's status line (the daemon out of reach, a refused
// import, a damaged accounts file, an account that cannot be mounted) or folders the daemon has
// not (yet) mounted turn an idle or merely finishing state into the attention state, with a
// one-line reason after "Attention Needed", and that files waiting for their upload turn it into
// "Waiting to Upload". Running transfers still show as such: they are what the user waits for.
//
// Thread safety: pure functions over their arguments; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Corvane/Core/DomainWatch.hpp"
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

// `watch` (may be null) adds what the daemon answers: folders that are not mounted are a problem
// as above, and files waiting for their upload show as such, with their count, instead of an
// idle state.
StatusLine statusLine(const app::TransfersModel& transfers,
                      const std::optional<std::string>& statusMessage,
                      const app::DomainWatch* watch = nullptr);

// How many files of the model's accounts wait for their upload, by `watch`; 0 without one.
std::int64_t waitingFileCount(const app::TransfersModel& transfers, const app::DomainWatch* watch);

}  // namespace corvane::viewmodels
