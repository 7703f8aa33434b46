// corvane-sign-bundle: signs an installed Corvane.app for release with a key the maintainer
// keeps outside the repository.
//
//   corvane-sign-bundle --key release-key.pem [--print-public-key] path/to/Corvane.app
//
// Writes Corvane.app/_CodeSignature/{Manifest,Manifest.sig}. With --print-public-key it also
// prints the key's public half in the form the build pins (CORVANE_UPDATE_PUBLIC_KEY).
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "Corvane/Core/BundleSignature.hpp"
#include "Corvane/Core/UpdateChecker.hpp"
#include "Platform/FileIO.hpp"

namespace {

// Exit status 2 marks a usage error, kept apart from 1 for a failed run.
int usage() {
    std::cerr << "usage: corvane-sign-bundle --key KEY.pem [--print-public-key] BUNDLE\n";
    return 2;
}

// Reads the PEM private key and returns its raw public key as lowercase hex: each byte gives two
// digits, so byte 0x0a becomes "0a" and a 32-byte key gives 64 characters.
std::string publicKeyHex(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    unsigned char raw[32];
    std::size_t length = sizeof raw;
    // A key that did not parse, or one with no raw public key fitting 32 bytes, fails here.
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), raw, &length) != 1) {
        throw corvane::app::BundleSignatureError("the key is not an Ed25519 private key");
    }
    std::string hex;
    // Two digits plus the terminating null.
    char digits[3];
    for (std::size_t i = 0; i < length; ++i) {
        std::snprintf(digits, sizeof digits, "%02x", raw[i]);
        hex += digits;
    }
    return hex;
}

}  // namespace

int main(int argc, char** argv) {
    std::string keyPath;
    std::string bundle;
    bool printPublicKey = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // A trailing "--key" with no value falls through to usage; only one bundle path is taken,
        // so a second one is a usage error, as is any unknown option or empty argument.
        if (argument == "--key" && i + 1 < argc) {
            keyPath = argv[++i];
        } else if (argument == "--print-public-key") {
            printPublicKey = true;
        } else if (!argument.empty() && argument[0] != '-' && bundle.empty()) {
            bundle = argument;
        } else {
            return usage();
        }
    }
    if (keyPath.empty() || bundle.empty()) {
        return usage();
    }
    try {
        // The key file is read with a 64 KiB cap.
        const auto pem = corvane::platform::readWholeFile(keyPath, 64 * 1024);
        corvane::app::signBundle(bundle, pem,
                                 {std::string(corvane::app::UpdateChecker::kIdentifierLine),
                                  std::string(corvane::app::UpdateChecker::kTeamLine)});
        // Printed only after signing succeeded, so a failed run writes no key to standard output.
        if (printPublicKey) {
            std::cout << publicKeyHex(pem) << "\n";
        }
    } catch (const std::exception& error) {
        std::cerr << "corvane-sign-bundle: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
