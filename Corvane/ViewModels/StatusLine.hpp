// The one status the tray icon and the panel header both show, the important part first:
// - transfers that move bytes, with their percentage: they are what the user waits for;
// - otherwise files that wait, with their count: "Waiting for the server (N files)" while sent
//   uploads have no answer, else "Waiting to Upload (N files)", followed by a current problem's
//   reason when there is one, in the attention state when anything asks for attention;
// - otherwise a current problem (the daemon out of reach, a damaged accounts file, an account
//   that cannot be mounted, folders not (yet) mounted, a secret that cannot be read) as
//   "Attention Needed" and its one-line reason; a failed transfer or the extension's last error
//   as "Attention Needed" (the account block says more);
// - a refused import only when nothing of the present is to be said: it is news of an earlier
//   start, and "Clear" removes it;
// - otherwise what the transfers say.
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

// Whether the status line reports a refused account import (of this start or an earlier one).
bool isImportMessage(const std::optional<std::string>& statusMessage);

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

// The line as written where no icon shows: the text, and where only the icon would say that
// something asks for attention (a failed upload while files wait), that too.
std::string textWithoutIcon(const StatusLine& line);

// How many files of the model's accounts wait for their upload: per account, the daemon's count
// by `watch` or the uploads sent without an answer, whichever is larger.
std::int64_t waitingFileCount(const app::TransfersModel& transfers, const app::DomainWatch* watch);

}  // namespace corvane::viewmodels
