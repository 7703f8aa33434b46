#include "Corvane/ViewModels/StatusLine.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "Corvane/Core/DomainManager.hpp"
#include "Corvane/ViewModels/Texts.hpp"

namespace corvane::viewmodels {

namespace {

using Indicator = app::TransfersModel::Indicator;

// Long enough for an error's gist, short enough for a tooltip and the header.
constexpr std::size_t kMaxReasonBytes = 80;

// The first line of `text`, cut at a character boundary to fit, with "…" where it was cut.
std::string firstLineShortened(std::string_view text) {
    text = text.substr(0, text.find_first_of("\r\n"));
    if (text.size() <= kMaxReasonBytes) {
        return std::string(text);
    }
    std::size_t end = kMaxReasonBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return std::string(text.substr(0, end)) + "\u2026";
}

bool hasActiveTransfer(const app::TransfersModel& transfers) {
    for (const auto& account : transfers.activity()) {
        for (const auto& row : account.transfers) {
            if (row.state == TransferRecord::State::active) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

std::optional<std::string> problemReason(const std::optional<std::string>& statusMessage) {
    if (!statusMessage || statusMessage->empty() ||
        *statusMessage == app::DomainManager::kNoAccountsMessage) {
        return std::nullopt;
    }
    const std::string_view message = *statusMessage;
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kKnown{{
        {app::DomainManager::kMountFailedPrefix, text::kReasonMountFailed},
        {app::DomainManager::kImportFailedPrefix, text::kReasonImportFailed},
        {app::DomainManager::kImportIncompletePrefix, text::kReasonImportFailed},
        {app::kDamagedAccountsFilePrefix, text::kReasonAccountsDamaged},
        {app::kUnavailableAccountsFolderPrefix, text::kReasonAccountsUnavailable},
    }};
    for (const auto& [prefix, reason] : kKnown) {
        if (message.starts_with(prefix)) {
            return std::string(reason);
        }
    }
    // The daemon's own words, such as why it could not be reached.
    return firstLineShortened(message);
}

std::int64_t waitingFileCount(const app::TransfersModel& transfers, const app::DomainWatch* watch) {
    std::int64_t count = 0;
    if (watch == nullptr) {
        return count;
    }
    for (const auto& account : transfers.activity()) {
        if (const auto waiting = watch->waiting(account.id.string()); waiting && waiting->files) {
            count += *waiting->files;
        }
    }
    return count;
}

StatusLine statusLine(const app::TransfersModel& transfers,
                      const std::optional<std::string>& statusMessage,
                      const app::DomainWatch* watch) {
    StatusLine line{transfers.indicator(), transfers.statusText()};
    if (statusMessage == app::DomainManager::kNoAccountsMessage && transfers.activity().empty() &&
        line.indicator == Indicator::idle) {
        // Nothing is mounted, so nothing is up to date.
        line.text = std::string(text::kNoAccountsStatus);
        return line;
    }
    if (hasActiveTransfer(transfers)) {
        return line;
    }
    auto reason = problemReason(statusMessage);
    if (!reason && watch != nullptr) {
        if (const auto problem = watch->mountProblem()) {
            reason = firstLineShortened(*problem);
        }
    }
    if (reason) {
        line.indicator = Indicator::attention;
        line.text = app::TransfersModel::baseStatusText(Indicator::attention) +
                    std::string(text::kReasonSeparator) + *reason;
        return line;
    }
    if (line.indicator == Indicator::attention) {
        return line;  // a failed transfer or the extension's last error says more
    }
    if (const auto waiting = waitingFileCount(transfers, watch); waiting > 0) {
        // Waiting from its close on, whatever the server does: never "Up to Date" meanwhile.
        line.indicator = Indicator::up;
        line.text = std::string(text::kWaitingToUpload) + " (" + std::to_string(waiting) +
                    (waiting == 1 ? " file)" : " files)");
    }
    return line;
}

}  // namespace corvane::viewmodels
