// Values fixed when the application is built: its version, the update host and the pinned
// public key that update bundles must be signed with.
//
// Thread safety: constants.
#pragma once

#include <string_view>

namespace corvane::app::BuildConfig {

std::string_view version();
// The maker's web host; update archives come from it or its "www." form.
std::string_view updateHost();
// 64 hexadecimal digits, or empty when the build pinned no key (every update is then refused).
std::string_view updatePublicKeyHex();

}  // namespace corvane::app::BuildConfig
