/*
 * Turns the transfers model, the domain manager and the optional domain watch into a header,
 * account blocks and transfer rows, working each out again on every call, and forwards their
 * change signals. blocks() builds one block per account: cache text through formatByteCount, the
 * bar through cacheBar, and one row per record through transferRow. It leaves out finished records
 * of files the daemon still names as waiting, then appends waitingRows for those files. The footer
 * commands pass straight to the transfers model, the domain manager, the shell or an alert. Byte
 * counts walk a binary unit table and round in 128-bit arithmetic.
 */
#include "Corvane/ViewModels/MenuBarPanelViewModel.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "Corvane/ViewModels/StatusLine.hpp"
#include "Corvane/ViewModels/Texts.hpp"

namespace corvane::viewmodels {

namespace {

using Indicator = app::TransfersModel::Indicator;

// One entry of the unit table: its label, the bytes per unit (a power of 1024), and how many
// decimals formatByteCount keeps for it.
struct ByteUnit {
    std::string_view name;
    std::uint64_t divisor;
    int decimals;  // more digits for the larger units, where one step is a lot of bytes
};

// Binary, as the caps are: a cap is set in MB of 1,048,576 bytes, and 2,048 of them read "2 GB".
constexpr std::uint64_t kUnitStep = 1024;
// The ascending order matters, because formatByteCount takes the first unit whose rounded value
// stays below 1024. EB, 2^60, is the largest unit any 64-bit magnitude needs.
constexpr std::array<ByteUnit, 6> kByteUnits{{
    {"KB", 1ULL << 10, 0},
    {"MB", 1ULL << 20, 1},
    {"GB", 1ULL << 30, 2},
    {"TB", 1ULL << 40, 2},
    {"PB", 1ULL << 50, 2},
    {"EB", 1ULL << 60, 2},
}};

// 10^exponent by repeated multiplication; the table only asks for 0, 1 or 2, giving units, tenths
// or hundredths.
std::uint64_t powerOfTen(int exponent) {
    std::uint64_t value = 1;
    for (int i = 0; i < exponent; ++i) {
        value *= 10;
    }
    return value;
}

// `scaled` hundredths (or tenths, or units) as text without trailing zeros: 215 at two decimals
// is "2.15", 10 at one decimal is "1".
std::string decimalText(std::uint64_t scaled, int decimals) {
    const std::uint64_t factor = powerOfTen(decimals);
    std::string text = std::to_string(scaled / factor);
    if (decimals == 0) {
        return text;
    }
    std::string fraction = std::to_string(scaled % factor);
    // Left-pads the remainder to full width so that leading zeros survive: 205 at two decimals
    // leaves "5", padded to "05", giving "2.05". The remainder is below 10^decimals, so it never
    // has more digits than that.
    fraction.insert(0, static_cast<std::size_t>(decimals) - fraction.size(), '0');
    // Trailing zeros go, and an all-zero fraction goes with its point: 200 at two decimals reads
    // "2".
    while (!fraction.empty() && fraction.back() == '0') {
        fraction.pop_back();
    }
    if (!fraction.empty()) {
        text += "." + fraction;
    }
    return text;
}

}  // namespace

// Every lambda captures this, so the destructor disconnects each one. The watch gets a token only
// when present, and the destructor tests the same pointer.
MenuBarPanelViewModel::MenuBarPanelViewModel(Dependencies dependencies)
    : deps_(std::move(dependencies)) {
    transfersToken_ = deps_.transfers.changed.connect([this] { changed.emit(); });
    domainsToken_ = deps_.domains.changed.connect([this] { changed.emit(); });
    if (deps_.watch != nullptr) {
        watchToken_ = deps_.watch->changed.connect([this] { changed.emit(); });
    }
}

MenuBarPanelViewModel::~MenuBarPanelViewModel() {
    deps_.transfers.changed.disconnect(transfersToken_);
    deps_.domains.changed.disconnect(domainsToken_);
    if (deps_.watch != nullptr) {
        deps_.watch->changed.disconnect(watchToken_);
    }
}

// The header text and its symbol each work out the status line again, so they agree only while
// nothing changes between the two calls.
std::string MenuBarPanelViewModel::headerText() const {
    return std::string(text::kStatusPrefix) +
           statusLine(deps_.transfers, deps_.domains.statusMessage(), deps_.watch).text;
}

std::string MenuBarPanelViewModel::headerSymbol() const {
    return std::string(symbolFor(
        statusLine(deps_.transfers, deps_.domains.statusMessage(), deps_.watch).indicator));
}

std::optional<std::string> MenuBarPanelViewModel::statusMessage() const {
    const auto& message = deps_.domains.statusMessage();
    // Dropped only while the transfers model lists no account. Once an account shows, this message
    // passes through like any other.
    if (message == app::DomainManager::kNoAccountsMessage && showNoAccounts()) {
        return std::nullopt;  // the panel's own line says it, and says what to do
    }
    return message;
}

bool MenuBarPanelViewModel::showNoAccounts() const {
    return deps_.transfers.activity().empty();
}

std::string_view MenuBarPanelViewModel::noAccountsText() const {
    return text::kNoAccounts;
}

std::vector<MenuBarPanelViewModel::AccountBlock> MenuBarPanelViewModel::blocks() const {
    std::vector<AccountBlock> blocks;
    for (const auto& activity : deps_.transfers.activity()) {
        AccountBlock block;
        block.id = activity.id.string();
        block.displayName = activity.displayName;
        // Used and cap both go through formatByteCount: 1,572,864 of 2,147,483,648 bytes give "1.5
        // MB" and "2 GB" around the join text.
        block.cacheText = formatByteCount(activity.cacheBytes) + std::string(text::kCacheUsedJoin) +
                          formatByteCount(activity.cacheCapBytes) +
                          std::string(text::kCacheUsedSuffix);
        block.lastError = activity.lastError;
        block.cacheBar = cacheBar(activity.cacheBytes, activity.cacheCapBytes);
        if (activity.secretProblem) {
            auto reason = *activity.secretProblem;
            // A reason already ending in a period gets no second one before the suffix.
            if (!reason.ends_with('.')) {
                reason += '.';
            }
            block.secretProblem = std::string(text::kSecretUnreadablePrefix) + reason +
                                  std::string(text::kSecretUnreadableSuffix);
        }
        // Without a watch, or without an answer for this account, waiting is empty and every
        // record gets its own row.
        const auto waiting = deps_.watch != nullptr ? deps_.watch->waiting(block.id) : std::nullopt;
        // A finished or failed record of a file the daemon still names is its earlier try. It is
        // left out because waitingRows shows that file once, with the failure. Running records
        // always stay. A count of none or zero hides nothing, matching waitingRows, which then
        // adds no rows.
        const auto waitsAgain = [&](const TransferRecord& record) {
            return waiting && waiting->files && *waiting->files > 0 &&
                   record.state != TransferRecord::State::active &&
                   std::find(waiting->names.begin(), waiting->names.end(), record.filename) !=
                       waiting->names.end();
        };
        for (const auto& record : activity.transfers) {
            if (!waitsAgain(record)) {
                block.rows.push_back(transferRow(record));
            }
        }
        if (waiting) {
            for (auto& row : waitingRows(*waiting, activity.transfers)) {
                block.rows.push_back(std::move(row));
            }
        }
        // Set after the waiting rows, so an account whose only entries are waiting files does not
        // say it has no recent activity.
        block.showNoRecentActivity = block.rows.empty();
        blocks.push_back(std::move(block));
    }
    return blocks;
}

bool MenuBarPanelViewModel::clearVisible() const {
    // A refused import's message alone makes Clear visible, even with no finished transfers,
    // because clearFinished() dismisses it.
    return deps_.transfers.hasFinishedTransfers() || isImportMessage(deps_.domains.statusMessage());
}

void MenuBarPanelViewModel::panelShown() {
    deps_.transfers.checkSecretsAgain();
    deps_.transfers.refresh();
}

void MenuBarPanelViewModel::openSettings() {
    // The application comes forward first. An empty callback leaves only the activation.
    deps_.shell.activate();
    if (deps_.openSettings) {
        deps_.openSettings();
    }
}

void MenuBarPanelViewModel::freeUpSpaceNow() {
    deps_.transfers.freeUpSpaceNow();
}

void MenuBarPanelViewModel::clearFinished() {
    // Only an import message is dismissed; any other status message stays with the domain manager.
    if (isImportMessage(deps_.domains.statusMessage())) {
        deps_.domains.dismissImportMessage();
    }
    deps_.transfers.clearFinished();
}

std::string MenuBarPanelViewModel::aboutVersion() const {
    // Empty, rather than "Version " alone, when no version was given.
    return deps_.version ? "Version " + *deps_.version : std::string();
}

void MenuBarPanelViewModel::about() {
    deps_.shell.activate();
    aboutRequested.emit();
}

void MenuBarPanelViewModel::quit() {
    // A missing callback, a missing presenter, or no unsaved input each quit at once. The callback
    // is tested for emptiness before it is called.
    if (!deps_.hasUnsavedInput || deps_.alerts == nullptr || !deps_.hasUnsavedInput()) {
        deps_.shell.terminate();
        return;
    }
    deps_.shell.activate();
    // The first button is the default (Return) and closing the alert answers it: only a
    // deliberate choice loses the input.
    deps_.alerts->present({app::AlertContent::Style::informational,
                           std::string(text::kQuitUnsavedMessage),
                           std::string(text::kQuitUnsavedInformative),
                           {std::string(text::kCancel), std::string(text::kQuit)},
                           0},
                          // The shell outlives every alert's answer.
                          [&shell = deps_.shell](int button) {
                              // Index 1 is Quit in the buttons above. Cancel and any other answer
                              // leave the application running.
                              if (button == 1) {
                                  shell.terminate();
                              }
                          });
}

std::string_view MenuBarPanelViewModel::symbolFor(Indicator indicator) {
    switch (indicator) {
        case Indicator::idle:
            return "externaldrive.badge.icloud";
        case Indicator::up:
            return "arrow.up.circle";
        case Indicator::down:
            return "arrow.down.circle";
        case Indicator::both:
            return "arrow.up.arrow.down.circle";
        case Indicator::attention:
            return "exclamationmark.triangle";
    }
    // Reached only for a value outside the five enumerators, which falls back to the idle symbol.
    return "externaldrive.badge.icloud";
}

std::string MenuBarPanelViewModel::formatByteCount(std::int64_t bytes) {
    // The magnitude in unsigned arithmetic: the most negative count has no positive twin.
    const bool negative = bytes < 0;
    // Unsigned negation: -5 casts to 2^64-5 and 0 minus that wraps to 5. For the most negative
    // count the cast gives 2^63, and negating it wraps back to 2^63, the right magnitude.
    const std::uint64_t magnitude =
        negative ? 0 - static_cast<std::uint64_t>(bytes) : static_cast<std::uint64_t>(bytes);
    const std::string sign = negative ? "-" : "";
    // Below 1024 the count is exact, with the singular only for a magnitude of 1, so -1 reads "-1
    // byte".
    if (magnitude < kByteUnits.front().divisor) {
        return sign + std::to_string(magnitude) + (magnitude == 1 ? " byte" : " bytes");
    }
    for (std::size_t i = 0; i < kByteUnits.size(); ++i) {
        const ByteUnit& unit = kByteUnits[i];
        const std::uint64_t factor = powerOfTen(unit.decimals);
        // 128 bits: the largest count times 100 does not fit in 64.
        const auto wide = static_cast<unsigned __int128>(magnitude) * factor + unit.divisor / 2;
        const auto scaled = static_cast<std::uint64_t>(wide / unit.divisor);
        // Rounding up to 1024 of a unit reads better as 1 of the next.
        const bool last = i + 1 == kByteUnits.size();
        // A rounded 1024 or more moves on: 1,048,064 bytes round to 1024 KB, so MB is tried,
        // giving 10 tenths, "1 MB".
        if (scaled < kUnitStep * factor || last) {
            return sign + decimalText(scaled, unit.decimals) + " " + std::string(unit.name);
        }
    }
    return sign + std::to_string(magnitude) + " bytes";  // not reached: EB holds every count
}

std::string MenuBarPanelViewModel::percentText(std::int64_t done, std::int64_t total) {
    if (total < 1) {
        return "";
    }
    // Adding zero turns a negative zero (a tiny negative count) into "0".
    const double percent =
        std::trunc(static_cast<double>(done) / static_cast<double>(total) * 100.0) + 0.0;
    // The percent is already whole, so %.0f only prints it, with no conversion of a possibly huge
    // quotient to an integer. 999 of 1,000 gives 99.9, cut to "99%".
    std::array<char, 64> buffer{};
    std::snprintf(buffer.data(), buffer.size(), "%.0f%%", percent);
    return buffer.data();
}

std::optional<MenuBarPanelViewModel::CacheBar> MenuBarPanelViewModel::cacheBar(std::int64_t bytes,
                                                                               std::int64_t cap) {
    if (cap < 1) {
        return std::nullopt;
    }
    // Above 1 the bar is full and orange. From 0.01 up to 1 it draws as is in the accent tint.
    // Below that, including negative bytes, there is no bar: 5 of 1,000 bytes is 0.005. Bytes
    // equal to the cap give exactly 1 and stay accent.
    const double ratio = static_cast<double>(bytes) / static_cast<double>(cap);
    double value = 0;
    if (ratio > 1) {
        value = 1;
    } else if (ratio >= 0.01) {
        value = ratio;
    } else {
        return std::nullopt;  // an almost empty cache draws no sliver
    }
    return CacheBar{value, bytes > cap ? Tint::orange : Tint::accent};
}

MenuBarPanelViewModel::TransferRow MenuBarPanelViewModel::transferRow(
    const TransferRecord& record) {
    using State = TransferRecord::State;
    TransferRow row;
    row.id = record.id;
    row.filename = record.filename;
    switch (record.state) {
        case State::active:
            // An active transfer that awaits the server's answer gets the clock and a note, and
            // the break skips its bar and percentage.
            if (app::TransfersModel::awaitsAnswer(record)) {
                // Sent is not uploaded: no full bar while the server keeps silent.
                row.symbol = std::string(kWaitingSymbol);
                row.tint = Tint::secondary;
                row.noteText = std::string(text::kWaitingForServer);
                break;
            }
            row.symbol = record.direction == TransferRecord::Direction::upload
                             ? "arrow.up.circle"
                             : "arrow.down.circle";
            row.tint = Tint::accent;
            // An unknown size (a total below 1) gets a total of 1, so the bar never divides by
            // zero; percentText then gives "".
            row.progress =
                Bar{static_cast<double>(record.bytesDone),
                    record.bytesTotal < 1 ? 1.0 : static_cast<double>(record.bytesTotal)};
            row.percentText = percentText(record.bytesDone, record.bytesTotal);
            break;
        case State::done:
            row.symbol = "checkmark.circle.fill";
            row.tint = Tint::green;
            break;
        case State::failed:
            row.symbol = "exclamationmark.circle.fill";
            row.tint = Tint::red;
            break;
    }
    // Only ended rows carry the error text, and an empty text counts as none.
    if (record.state != State::active && record.error && !record.error->empty()) {
        row.errorText = record.error;
    }
    return row;
}

std::vector<MenuBarPanelViewModel::TransferRow> MenuBarPanelViewModel::waitingRows(
    const host::PendingChanges& waiting, const std::vector<TransferRecord>& transfers) {
    std::vector<TransferRow> rows;
    // No count, or a count of zero or less, yields no rows even when names are given. This matches
    // blocks(), which then keeps those finished rows.
    if (!waiting.files || *waiting.files <= 0) {
        return rows;
    }
    // A name already shown by its running upload row gets no waiting row.
    const auto uploading = [&](const std::string& name) {
        return std::any_of(transfers.begin(), transfers.end(), [&](const TransferRecord& record) {
            return record.state == TransferRecord::State::active &&
                   record.direction == TransferRecord::Direction::upload && record.filename == name;
        });
    };
    // The failure of the file's earlier try, when its newest row failed.
    const auto lastFailure = [&](const std::string& name) -> std::optional<std::string> {
        // Only the first record with the name decides. A failed one gives its error, or "" when it
        // has none, so the row still says the last try failed; any other state gives none.
        for (const auto& record : transfers) {
            if (record.filename == name) {
                if (record.state == TransferRecord::State::failed) {
                    return record.error.value_or("");
                }
                return std::nullopt;
            }
        }
        return std::nullopt;
    };
    // Counts every named file, so the remainder row covers only the unnamed ones.
    std::int64_t shown = 0;
    for (const auto& name : waiting.names) {
        ++shown;  // counted also when its running upload shows it
        if (uploading(name)) {
            continue;
        }
        TransferRow row;
        row.id = "waiting-" + name;
        row.filename = name;
        row.symbol = std::string(kWaitingSymbol);
        row.tint = Tint::secondary;
        row.noteText = std::string(text::kWaitingForUpload);
        if (const auto failure = lastFailure(name)) {
            row.errorText = std::string(text::kLastTryFailedPrefix) + *failure;
        }
        rows.push_back(std::move(row));
    }
    // The unnamed remainder: 5 files with 3 names give one row for 2 with the plural texts, and
    // exactly 1 takes the singular. More names than files give no row.
    if (const std::int64_t more = *waiting.files - shown; more > 0) {
        TransferRow row;
        row.id = "waiting-more";
        row.filename = more == 1 ? std::string(text::kMoreWaitingOne)
                                 : std::to_string(more) + std::string(text::kMoreWaitingManySuffix);
        row.symbol = std::string(kWaitingSymbol);
        row.tint = Tint::secondary;
        row.noteText =
            std::string(more == 1 ? text::kWaitingForUpload : text::kWaitingForUploadMany);
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace corvane::viewmodels
