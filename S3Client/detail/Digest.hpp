// Message digests over OpenSSL, with the one error the client gives when OpenSSL cannot compute
// one (it fails only without memory or without its provider).
#pragma once

#include <string>
#include <string_view>

#include "S3Client/S3Error.hpp"

namespace corvane::detail {

enum class DigestAlgorithm { md5, sha256 };

// The raw digest of `bytes` (16 bytes for MD5, 32 for SHA-256). Throws digestFailed().
std::string digest(DigestAlgorithm algorithm, std::string_view bytes);

// S3Error(0, "DigestFailed", algorithm + " could not be computed"): the request cannot be signed
// or sent, which callers meet as any other refused request.
S3Error digestFailed(std::string_view algorithm);

}  // namespace corvane::detail
