// Texts that may reach a terminal, a log line or an error message with a secret inside them.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace corvane::platform {

// `endpoint` as typed, without its user-information part ("user:password@"), which is replaced
// by "<private>@". Everything between the scheme's "://" (or the start, when there is none) and
// the last "@" counts as user information: a secret typed unencoded may hold "/", "?", "#" or
// "@", so the text is never cut at those. Text without "@" is returned unchanged; nothing is
// validated.
std::string redactedEndpoint(std::string_view endpoint);

}  // namespace corvane::platform
