/*
 * Computes MD5 or SHA-256 with OpenSSL's one-shot EVP_Digest, and builds the error thrown when it
 * fails.
 */
#include "S3Client/detail/Digest.hpp"

#include <openssl/evp.h>

namespace corvane::detail {

std::string digest(DigestAlgorithm algorithm, std::string_view bytes) {
    const bool md5 = algorithm == DigestAlgorithm::md5;
    // EVP_MAX_MD_SIZE holds either digest; OpenSSL sets length to the actual size, 16 or 32.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out, &length, md5 ? EVP_md5() : EVP_sha256(),
                   nullptr) != 1) {
        throw digestFailed(md5 ? "MD5" : "SHA-256");
    }
    return std::string(reinterpret_cast<const char*>(out), length);
}

S3Error digestFailed(std::string_view algorithm) {
    return S3Error(0, S3ClientFailure::digestFailed,
                   std::string(algorithm) + " could not be computed", std::nullopt);
}

}  // namespace corvane::detail
