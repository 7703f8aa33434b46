// How failures leave the extension: asFileProviderError turns a failure at the edge of a request,
// a listing or a change enumeration into the file provider code that matches it;
// HealthReporter keeps the account's "lastError" stat, which the application shows, and clears
// it again after a success.
//
// Errors travel as std::exception_ptr, the way completion handlers carry them; "unchanged"
// means the very same pointer comes back.
//
// Thread safety: the free functions keep no state. HealthReporter is immutable after
// construction; any thread may call it. A recording (two writes) and a clearing (a read and a
// write) are not atomic against each other: a success that read the old text just before a
// failure was recorded may overwrite the new text, and the next failure writes it again.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "MetadataStore/MetadataStore.hpp"
#include "Platform/Clock.hpp"
#include "Platform/Notifications.hpp"

namespace corvane {

// Stat keys the application reads.
inline constexpr std::string_view kLastErrorKey = "lastError";
inline constexpr std::string_view kLastErrorAtKey = "lastErrorAt";

// The file provider error for not-found, unreachable and authentication failures; every other
// failure (other statuses, database, file, cancellation and file provider errors) unchanged.
std::exception_ptr asFileProviderError(std::exception_ptr error);

// Whether the failure is the end of a cancelled request rather than a failure of anything.
bool isCancellation(std::exception_ptr error);

// Whether recordFailure keeps this failure: connection, credential and service failures, and
// the answers of a wrong bucket or region.
bool isRecordedFailure(std::exception_ptr error);

// The one sentence the application shows for a recorded failure. Never empty.
std::string userFacingDescription(std::exception_ptr error);

// "lastErrorAt": seconds since 1970 as the shortest decimal text that reads back to the same
// double, always with a fractional part ("1700000000.0").
std::string lastErrorAtText(platform::Date when);

class HealthReporter {
  public:
    // Posts the transfers-changed notification through `notifications` (none: no posts).
    HealthReporter(std::shared_ptr<MetadataStore> store,
                   std::shared_ptr<platform::NotificationPoster> notifications,
                   const platform::Clock& clock = platform::Clock::system());

    // Stores the failure's text and time and posts, when the failure is one to keep; drops it
    // otherwise. Store failures are swallowed; the post happens all the same. Never throws.
    void recordFailure(std::exception_ptr error) const noexcept;

    // After a success: when a "lastError" value is stored (the empty text included), writes the
    // empty text and posts. A failed read stops it; a failed write still posts. Never throws.
    void clearOnSuccess() const noexcept;

  private:
    // Constant after construction.
    std::shared_ptr<MetadataStore> store_;
    std::shared_ptr<platform::NotificationPoster> notifications_;
    const platform::Clock& clock_;
};

}  // namespace corvane
