// Values fixed when the application is built: its version, an optional manifest address, the
// update host and the pinned public key that update bundles must be signed with.
//
// Thread safety: constants.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Corvane/Core/BundleSignature.hpp"

namespace corvane::app::BuildConfig {

std::string_view version();
// The manifest address built into the bundle; none when the build set none.
std::optional<std::string> manifestURL();
// The maker's web host; update archives come from it or its "www." form.
std::string_view updateHost();
// The pinned key; none when the build pinned none (or a malformed one), which refuses every
// update.
std::optional<Ed25519PublicKey> updatePublicKey();

}  // namespace corvane::app::BuildConfig
