#include "Corvane/ViewModels/StatusLine.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "Corvane/Core/DomainManager.hpp"
#include "Corvane/ViewModels/Texts.hpp"

namespace corvane::viewmodels {

namespace {

using Indicator = app::TransfersModel::Indicator;

// Long enough for a daemon's failure with its path, or the names of several folders not
// mounted; short enough for a tooltip and the header, which wraps it.
constexpr std::size_t kMaxReasonBytes = 240;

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

// A failed row or a stored last error: the extension's own reasons, shown in the account block.
bool hasFailure(const app::TransfersModel& transfers) {
    for (const auto& account : transfers.activity()) {
        if (account.lastError) {
            return true;
        }
        for (const auto& row : account.transfers) {
            if (row.state == TransferRecord::State::failed) {
                return true;
            }
        }
    }
    return false;
}

// "Secret missing: " and the accounts whose extension cannot start for want of their secret.
std::optional<std::string> secretReason(const app::TransfersModel& transfers) {
    std::string names;
    for (const auto& account : transfers.activity()) {
        if (account.secretProblem) {
            names += (names.empty() ? "" : ", ") + account.displayName;
        }
    }
    if (names.empty()) {
        return std::nullopt;
    }
    return firstLineShortened(std::string(text::kReasonSecretMissingPrefix) + names);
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
    for (const auto& account : transfers.activity()) {
        // The daemon counts a file until its upload is answered, so a sent one is among its
        // count; without an answer of the daemon the rows alone tell of the sent ones.
        std::int64_t files = std::count_if(
            account.transfers.begin(), account.transfers.end(),
            [](const TransferRecord& row) { return app::TransfersModel::awaitsAnswer(row); });
        if (watch != nullptr) {
            if (const auto waiting = watch->waiting(account.id.string());
                waiting && waiting->files) {
                files = std::max(files, *waiting->files);
            }
        }
        count += files;
    }
    return count;
}

bool isImportMessage(const std::optional<std::string>& statusMessage) {
    return statusMessage &&
           (statusMessage->starts_with(app::DomainManager::kImportFailedPrefix) ||
            statusMessage->starts_with(app::DomainManager::kImportIncompletePrefix));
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
    if (transfers.hasMovingTransfer()) {
        return line;  // what the user waits for, and its percentage
    }
    // A refused import is news from the past: it yields to every state of the present, and
    // goes with "Clear".
    auto reason = isImportMessage(statusMessage) ? std::nullopt : problemReason(statusMessage);
    if (!reason && watch != nullptr) {
        if (const auto problem = watch->mountProblem()) {
            reason = firstLineShortened(*problem);
        }
    }
    if (!reason) {
        reason = secretReason(transfers);
    }
    // A failed upload or the extension's last error asks for attention, but the files still
    // wait: their count stays first.
    const bool attention = reason || hasFailure(transfers);
    if (const auto waiting = waitingFileCount(transfers, watch); waiting > 0) {
        line.indicator = attention ? Indicator::attention : Indicator::up;
        line.text = transfers.awaitingAnswerCount() > 0
                        ? app::TransfersModel::waitingForServerText(waiting)
                        : std::string(text::kWaitingToUpload) + " (" + std::to_string(waiting) +
                              (waiting == 1 ? " file)" : " files)");
        if (reason) {
            line.text += std::string(text::kReasonSeparator) + *reason;
        }
        return line;
    }
    if (!reason && !attention && isImportMessage(statusMessage)) {
        reason = problemReason(statusMessage);
    }
    if (reason) {
        line.indicator = Indicator::attention;
        line.text = app::TransfersModel::baseStatusText(Indicator::attention) +
                    std::string(text::kReasonSeparator) + *reason;
    }
    return line;
}

std::string textWithoutIcon(const StatusLine& line) {
    const std::string attention =
        app::TransfersModel::baseStatusText(app::TransfersModel::Indicator::attention);
    if (line.indicator != app::TransfersModel::Indicator::attention ||
        line.text.starts_with(attention)) {
        return line.text;
    }
    return line.text + std::string(text::kReasonSeparator) + attention;
}

}  // namespace corvane::viewmodels
