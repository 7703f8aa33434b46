// The modification-time convention of the bucket's objects and the mapping between a user-metadata
// map and the "x-amz-meta-" headers of a request or reply.
//
// A file's modification time travels as the user metadata "mtime": seconds since 1970 as decimal
// text with at most six decimals. Values of 1e11 or more were written in milliseconds by other
// tools and are read as such.
//
// Thread safety: stateless functions, callable from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Date.hpp"
#include "Platform/HttpMessage.hpp"
#include "S3Client/S3Results.hpp"

namespace corvane {
namespace ObjectMetadata {

inline constexpr std::string_view mtimeKey = "mtime";
inline constexpr std::string_view headerPrefix = "x-amz-meta-";

// Seconds since 1970 with six decimals, trailing zeros and then a trailing point dropped
// ("1700000000.5", "0", "-1.25"). Exact: the date's microseconds are written as they are.
std::string mtimeValue(platform::Date date);

// The same text for a time given as double seconds, rounded to the nearest sixth decimal as
// "%.6f" rounds, with "." whatever the process locale.
std::string mtimeValueOfSeconds(double seconds);

// The date in an "mtime" text, or none when the text is missing or not a positive, finite number
// of seconds (or milliseconds, from 1e11 on) before the year 10000. Blanks around the number are
// accepted; line breaks are not.
std::optional<platform::Date> parseMtime(const std::optional<std::string>& text);

// The metadata of an upload: the single "mtime" entry, or nothing without a date.
UserMetadata withMtime(std::optional<platform::Date> mtime);

// Request headers "x-amz-meta-" + lower-cased name for every entry, values unchanged. Names that
// differ only in letter case give one header; it carries the value of the name that sorts last
// (lower-case letters sort after upper-case ones).
std::map<std::string, std::string> headers(const UserMetadata& metadata);

// The user metadata of a reply: every header whose lower-cased name starts with "x-amz-meta-",
// keyed by the lower-cased rest of the name. A later header with the same key wins.
UserMetadata parse(const platform::HttpHeaders& headerFields);

}  // namespace ObjectMetadata
}  // namespace corvane
