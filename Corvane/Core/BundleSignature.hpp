// Signatures of installed application bundles, which the updater checks before it replaces the
// running bundle. A signed bundle carries "_CodeSignature/Manifest": identity lines
// ("Identifier=...", "TeamIdentifier=..."), an empty line, then one line per folder and file of
// the bundle in byte order of their paths:
//
//   dir 0755 bin
//   file 0755 <SHA-256 in hex> bin/corvane
//
// and "_CodeSignature/Manifest.sig", the Ed25519 signature of the manifest's bytes in hex.
// Verification needs the public key only; the private key stays with the maintainer and is
// handed to signBundle() by the signing command.
//
// A bundle holding a symbolic link, a special file, or a name with a control character cannot
// be signed and never verifies: a link could point anywhere once installed.
//
// Thread safety: pure functions over the file system; any thread.
#pragma once

#include <array>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::app {

// Why a bundle could not be signed or did not verify; what() says it for a maintainer's log.
class BundleSignatureError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::string_view kSignatureFolder = "_CodeSignature";
inline constexpr std::string_view kManifestName = "Manifest";
inline constexpr std::string_view kSignatureName = "Manifest.sig";

using Ed25519PublicKey = std::array<unsigned char, 32>;

// The 32 bytes of 64 hexadecimal digits; throws BundleSignatureError for anything else.
Ed25519PublicKey publicKeyFromHex(std::string_view hex);

// The manifest text of `bundle` with these identity lines (each "Key=Value", no line breaks).
// Throws BundleSignatureError (links, special files, unreadable files, bad names).
std::string buildManifest(const std::filesystem::path& bundle,
                          const std::vector<std::string>& identityLines);

// Writes the manifest and its signature into `bundle`, replacing older ones. `privateKeyPem` is
// an Ed25519 private key in PEM form. Throws BundleSignatureError.
void signBundle(const std::filesystem::path& bundle, std::string_view privateKeyPem,
                const std::vector<std::string>& identityLines);

// Checks that the manifest is signed by `publicKey` and that the bundle holds exactly the
// folders and files it lists, with their modes and contents. Returns the identity lines, each
// whole, for the caller to compare. Throws BundleSignatureError.
std::vector<std::string> verifyBundle(const std::filesystem::path& bundle,
                                      const Ed25519PublicKey& publicKey);

}  // namespace corvane::app
