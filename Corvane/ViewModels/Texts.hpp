// Every fixed text the views show, in one table, so that a wording is changed in one place and
// the tests compare against the same constants the views use. Texts that carry values (counts,
// names, sizes) are built by the view models from these pieces.
#pragma once

#include <array>
#include <string_view>

namespace corvane::viewmodels::text {

// The menu bar label and the panel header.
inline constexpr std::string_view kStatusPrefix = "Corvane: ";

// The menu bar label and the panel header: the attention state's reason follows this, and the
// reasons of the problems the domain manager's status line reports.
inline constexpr std::string_view kReasonSeparator = " \u2014 ";
inline constexpr std::string_view kReasonMountFailed = "An account cannot be mounted";
inline constexpr std::string_view kReasonImportFailed = "An account import was refused";
inline constexpr std::string_view kReasonAccountsDamaged = "The accounts file is damaged";
inline constexpr std::string_view kReasonAccountsUnavailable = "The accounts folder is unavailable";
// The names of the accounts whose secret cannot be read follow.
inline constexpr std::string_view kReasonSecretMissingPrefix = "Secret missing: ";

// The menu bar label and the panel header while files wait for their upload and none moves; the
// count follows in parentheses.
inline constexpr std::string_view kWaitingToUpload = "Waiting to Upload";

// The menu bar label and the panel header while no account is configured.
inline constexpr std::string_view kNoAccountsStatus = "No Accounts";

// The panel.
inline constexpr std::string_view kNoAccounts =
    "No accounts configured \u2014 add one in Settings.";
inline constexpr std::string_view kCacheUsedJoin = " of ";
inline constexpr std::string_view kCacheUsedSuffix = " cache used";
inline constexpr std::string_view kNoRecentActivity = "No recent activity";
// A transfer row of a file that waits for its upload, and the row for those not named.
inline constexpr std::string_view kWaitingForUpload = "Waiting for its upload";
inline constexpr std::string_view kWaitingForUploadMany = "Waiting for their upload";
// A row of an upload whose bytes all went out and whose answer has not come.
inline constexpr std::string_view kWaitingForServer = "Sent, waiting for the server";
// Below the note of a waiting file whose last upload failed: the failure follows.
inline constexpr std::string_view kLastTryFailedPrefix = "Last try failed: ";
// An account whose secret cannot be read: the reason, ending in a full stop, comes between the
// two parts.
inline constexpr std::string_view kSecretUnreadablePrefix =
    "The secret access key cannot be read: ";
inline constexpr std::string_view kSecretUnreadableSuffix =
    " Nothing in this folder can be read or uploaded until it is typed again in the account's "
    "settings.";
inline constexpr std::string_view kMoreWaitingOne = "1 more file";
inline constexpr std::string_view kMoreWaitingManySuffix = " more files";
inline constexpr std::string_view kFreeUpSpaceNow = "Free Up Space Now";
inline constexpr std::string_view kClear = "Clear";
inline constexpr std::string_view kAbout = "About";
inline constexpr std::string_view kQuit = "Quit";
// Quit while an account form holds unsaved input; the buttons are kCancel (the default) and
// kQuit.
inline constexpr std::string_view kQuitUnsavedMessage = "Quit without saving the account?";
inline constexpr std::string_view kQuitUnsavedInformative =
    "The account form holds changes that are not saved. Quitting discards them.";
inline constexpr std::string_view kAboutCredits =
    "Your S3 bucket in the file manager, without the local copy.";

// The settings window.
inline constexpr std::string_view kGeneralTab = "General";
inline constexpr std::string_view kAccountsTab = "Accounts";

// The General tab. The stepper's label is "Transfer up to N file(s) at a time", with the
// singular for 1.
inline constexpr std::string_view kStepperPrefix = "Transfer up to ";
inline constexpr std::string_view kStepperFileSingular = " file at a time";
inline constexpr std::string_view kStepperFilePlural = " files at a time";
inline constexpr std::string_view kLimitCaption =
    "Uploads and downloads share this limit, counting each part of a large file separately. "
    "Lower it to leave more of a slow connection for everything else; raising it does not make a "
    "saturated connection faster. Small files always keep one slot free, so they are not stuck "
    "behind large ones.";
inline constexpr std::string_view kShowActivityToggle = "Show transfer activity in the tray icon";
inline constexpr std::string_view kShowActivityCaption =
    "Adds an upload/download badge while files are moving, and a warning badge when something "
    "needs attention. Off keeps a plain icon that only brightens during transfers.";
inline constexpr std::string_view kVersion = "Version";
inline constexpr std::string_view kUnknownVersion = "?";
inline constexpr std::string_view kCheckForUpdates = "Check for Updates\u2026";

// The Accounts tab.
inline constexpr std::string_view kAddAccount = "Add Account";
inline constexpr std::string_view kRemove = "Remove";
inline constexpr std::string_view kNoAccountSelected = "No Account Selected";
inline constexpr std::string_view kNoAccountSelectedHint =
    "Add an S3 account to mount it in the file manager.";
inline constexpr std::string_view kNoAccountSelectedDamagedHint =
    "Accounts can be added and edited again once the accounts file is repaired.";
// Leaving a form that holds unsaved input (closing the add-account window, choosing another
// account); the buttons are kKeepEditing (the default) and kDiscard.
inline constexpr std::string_view kDiscardNewAccountMessage = "Discard the new account?";
inline constexpr std::string_view kDiscardChangesPrefix = "Discard the changes to \u201c";
inline constexpr std::string_view kDiscardChangesSuffix = "\u201d?";
inline constexpr std::string_view kDiscardInformative =
    "The form holds input that is not saved. Discarding it cannot be undone.";
inline constexpr std::string_view kKeepEditing = "Keep Editing";
inline constexpr std::string_view kDiscard = "Discard";
// While the accounts file cannot be read: a registered account's second line, and its detail.
inline constexpr std::string_view kReadOnlyAccount = "Mounted \u2014 read-only";
inline constexpr std::string_view kReadOnlyAccountHint =
    "This account stays mounted, but it cannot be edited until the accounts file is repaired.";

// The account form.
inline constexpr std::string_view kConnectionSection = "Connection";
inline constexpr std::string_view kBucketSection = "Bucket";
inline constexpr std::string_view kCacheSection = "Cache";
inline constexpr std::string_view kCredentialsSection = "Credentials";
inline constexpr std::string_view kService = "Service";
inline constexpr std::array<std::string_view, 5> kServiceNames = {
    "Amazon S3", "Cloudflare R2", "Backblaze B2", "MinIO / self-hosted", "Other S3-compatible"};
inline constexpr std::string_view kDisplayName = "Display Name";
inline constexpr std::string_view kDisplayNamePlaceholder = "My Bucket";
inline constexpr std::string_view kEndpointOptional = "Endpoint URL (optional)";
inline constexpr std::string_view kEndpoint = "Endpoint URL";
inline constexpr std::string_view kAwsEndpointCaption =
    "Leave blank to use the standard endpoint for the region.";
inline constexpr std::string_view kRegion = "Region";
inline constexpr std::string_view kPathStyle = "Path-style addressing (MinIO, self-hosted)";
inline constexpr std::string_view kBucket = "Bucket";
inline constexpr std::string_view kPrefixOptional = "Prefix (optional)";
inline constexpr std::string_view kPrefixPlaceholder = "folder/subfolder";
inline constexpr std::string_view kCacheCap = "Local cache cap (MB)";
inline constexpr std::string_view kCacheCapHelp =
    "The sweeper evicts least-recently-used files when local cache exceeds this. Uploads are "
    "always evicted promptly.";
inline constexpr std::string_view kAccessKeyID = "Access Key ID";
inline constexpr std::string_view kSecretAccessKey = "Secret Access Key";
inline constexpr std::string_view kSecretUnchanged =
    "\u2022\u2022\u2022\u2022\u2022\u2022 (unchanged)";
// The secret field of an account whose stored secret cannot be read.
inline constexpr std::string_view kSecretMissing = "Cannot be read \u2014 type it again";
inline constexpr std::string_view kTestConnection = "Test Connection";
inline constexpr std::string_view kTesting = "Testing\u2026";
inline constexpr std::string_view kCancel = "Cancel";
inline constexpr std::string_view kSaveAndMount = "Save & Mount";

// The panel and the settings window: window titles.
inline constexpr std::string_view kPanelWindowTitle = "Corvane";
inline constexpr std::string_view kSettingsWindowTitle = "Corvane Settings";

// The General tab: a limit that could not be written. The reason follows in parentheses.
inline constexpr std::string_view kLimitNotSaved =
    "Could not save the new limit; the limit shown is the one in effect.";

// The alerts: the single button of an alert that names none.
inline constexpr std::string_view kOK = "OK";

// Removing an account: the question names it, and what would be lost. The count of files is
// put between the two parts of a sentence; the reason a count is unknown follows its prefix.
inline constexpr std::string_view kRemoveQuestionPrefix = "Remove the account \u201c";
inline constexpr std::string_view kRemoveQuestionSuffix = "\u201d?";
inline constexpr std::string_view kRemoveNothingPending =
    "Its folder and the copies of its files on this computer go; the files in the bucket stay.";
inline constexpr std::string_view kRemovePendingOne =
    "1 file in its folder holds changes not yet uploaded to the bucket.";
inline constexpr std::string_view kRemovePendingManySuffix =
    " files in its folder hold changes not yet uploaded to the bucket.";
inline constexpr std::string_view kRemovePendingLost =
    " Removing the account deletes them, and they exist nowhere else.";
inline constexpr std::string_view kRemovePendingUnknownPrefix =
    "Whether files in its folder wait for their upload could not be learned: ";
inline constexpr std::string_view kRemovePendingUnknownLost =
    " Removing the account would delete any such changes.";
inline constexpr std::string_view kKeepAccount = "Keep Account";
inline constexpr std::string_view kRemoveAccount = "Remove Account";

}  // namespace corvane::viewmodels::text
