/*
 * Signs and checks a bundle through a text manifest: identity lines of "Key=Value", a blank line,
 * then one path-sorted line per folder or regular file giving its mode and, for files, the SHA-256
 * of the contents. signBundle builds that text, signs it with an Ed25519 key read from PEM and
 * writes both into the signature folder. verifyBundle checks the signature over the stored
 * manifest, rebuilds the entry lines from disk, requires a byte-for-byte match and returns the
 * identity lines.
 */
#include "Corvane/Core/BundleSignature.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "Platform/Errors.hpp"
#include "Platform/FileIO.hpp"

namespace corvane::app {

namespace {

// A bundle's manifest lists a few hundred files; anything near this is not ours.
constexpr std::size_t kMaxManifestBytes = 16 * 1024 * 1024;
// An Ed25519 signature is 64 bytes.
constexpr std::size_t kSignatureBytes = 64;

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Lower-case, two digits per byte, high nibble first; e.g. 0x3f gives "3f".
std::string toHex(const unsigned char* bytes, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0xf];
    }
    return text;
}

std::vector<unsigned char> fromHex(std::string_view hex) {
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    // Accepts either case; an odd length or any non-hex character throws, so a trailing newline
    // must be stripped before the call.
    if (hex.size() % 2 != 0) {
        throw BundleSignatureError("hex text of odd length");
    }
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = value(hex[i]);
        const int low = value(hex[i + 1]);
        if (high < 0 || low < 0) {
            throw BundleSignatureError("not hex text");
        }
        bytes.push_back(static_cast<unsigned char>(high * 16 + low));
    }
    return bytes;
}

std::string sha256OfFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw BundleSignatureError("cannot read " + path.string());
    }
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        throw BundleSignatureError("SHA-256 unavailable");
    }
    char buffer[65536];
    // Reads until a short read ends the loop at end of file; only a bad stream counts as a read
    // error afterwards.
    while (in) {
        in.read(buffer, sizeof buffer);
        if (in.gcount() > 0) {
            EVP_DigestUpdate(ctx.get(), buffer, static_cast<std::size_t>(in.gcount()));
        }
    }
    if (in.bad()) {
        throw BundleSignatureError("cannot read " + path.string());
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    return toHex(digest, length);
}

// Refuses C0 control characters and DEL, newline among them, since any of them would break the
// one-entry-per-line format.
bool isPlainName(const std::string& relative) {
    return std::none_of(relative.begin(), relative.end(),
                        [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

std::string modeText(mode_t mode) {
    char text[8];
    // Keeps the permission, set-id and sticky bits as four octal digits; e.g. a 0755 file gives
    // "0755".
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The entry lines of the bundle, sorted by path; the signature folder is left out.
std::vector<std::string> entryLines(const std::filesystem::path& bundle) {
    std::vector<std::pair<std::string, std::string>> entries;  // path, line
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(bundle, ec), end;
    if (ec) {
        throw BundleSignatureError("cannot list " + bundle.string());
    }
    for (; it != end; it.increment(ec)) {
        if (ec) {
            throw BundleSignatureError("cannot list " + bundle.string());
        }
        // Relative, '/'-separated paths keep the manifest the same wherever the bundle lies.
        const auto relative = it->path().lexically_relative(bundle).generic_string();
        // Skips the top-level signature folder and everything below it, since it holds the
        // manifest itself.
        if (relative == kSignatureFolder) {
            it.disable_recursion_pending();
            continue;
        }
        if (!isPlainName(relative)) {
            throw BundleSignatureError("a name holds a control character");
        }
        struct stat info {};
        // lstat rather than stat, so a symbolic link is seen as itself and refused instead of
        // followed.
        if (::lstat(it->path().c_str(), &info) != 0) {
            throw BundleSignatureError("cannot read " + relative);
        }
        if (S_ISDIR(info.st_mode)) {
            entries.emplace_back(relative, "dir " + modeText(info.st_mode) + " " + relative);
        } else if (S_ISREG(info.st_mode)) {
            entries.emplace_back(relative, "file " + modeText(info.st_mode) + " " +
                                               sha256OfFile(it->path()) + " " + relative);
        } else {
            throw BundleSignatureError("not a plain file or folder: " + relative);
        }
    }
    // Sorting by path gives one order whatever order the directory listing returns; signing and
    // checking both sort here.
    std::sort(entries.begin(), entries.end());
    std::vector<std::string> lines;
    for (auto& entry : entries) {
        lines.push_back(std::move(entry.second));
    }
    return lines;
}

}  // namespace

Ed25519PublicKey publicKeyFromHex(std::string_view hex) {
    const auto bytes = fromHex(hex);
    if (bytes.size() != 32) {
        throw BundleSignatureError("an Ed25519 public key is 32 bytes");
    }
    Ed25519PublicKey key{};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

std::string buildManifest(const std::filesystem::path& bundle,
                          const std::vector<std::string>& identityLines) {
    std::string text;
    for (const auto& line : identityLines) {
        // Each line must hold '=' and no control character, so none is empty or spans lines; an
        // empty one would end the identity section early.
        if (line.empty() || line.find('=') == std::string::npos || !isPlainName(line)) {
            throw BundleSignatureError("an identity line is \"Key=Value\" on one line");
        }
        text += line + "\n";
    }
    // The blank line ends the identity section; verifyBundle splits at the first one.
    text += "\n";
    for (const auto& line : entryLines(bundle)) {
        text += line + "\n";
    }
    return text;
}

void signBundle(const std::filesystem::path& bundle, std::string_view privateKeyPem,
                const std::vector<std::string>& identityLines) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(privateKeyPem.data(), static_cast<int>(privateKeyPem.size())), BIO_free);
    Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) {
        throw BundleSignatureError("the key is not an Ed25519 private key in PEM form");
    }
    const auto folder = bundle / kSignatureFolder;
    std::error_code ec;
    // Removed before the manifest is built: entryLines skips the folder anyway, but a leftover
    // file in it would fail verifyBundle's check of the folder.
    std::filesystem::remove_all(folder, ec);
    const auto manifest = buildManifest(bundle, identityLines);
    MdCtx ctx(EVP_MD_CTX_new());
    unsigned char signature[kSignatureBytes];
    std::size_t length = sizeof signature;
    // EVP_DigestSign is the one-shot form Ed25519 takes, with no digest named; length comes back
    // as the signature's size.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature, &length,
                       reinterpret_cast<const unsigned char*>(manifest.data()),
                       manifest.size()) != 1) {
        throw BundleSignatureError("signing failed");
    }
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        throw BundleSignatureError("cannot create " + folder.string());
    }
    try {
        platform::writeFileAtomically(folder / kManifestName, manifest, 0644);
        platform::writeFileAtomically(folder / kSignatureName, toHex(signature, length) + "\n",
                                      0644);
    } catch (const platform::FileError& error) {
        throw BundleSignatureError(std::string("cannot write the signature: ") + error.what());
    }
}

std::vector<std::string> verifyBundle(const std::filesystem::path& bundle,
                                      const Ed25519PublicKey& publicKey) {
    const auto folder = bundle / kSignatureFolder;
    std::string manifest;
    std::string signatureText;
    try {
        // Both files are read with size caps, and any FileError while reading them is reported as
        // an unsigned bundle.
        manifest = platform::readWholeFile(folder / kManifestName, kMaxManifestBytes);
        signatureText = platform::readWholeFile(folder / kSignatureName, 1024);
    } catch (const platform::FileError&) {
        throw BundleSignatureError("the bundle is not signed");
    }
    // Nothing but the two signature files may hide in the folder the manifest leaves out.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const auto name = entry.path().filename().string();
        if ((name != kManifestName && name != kSignatureName) || !entry.is_regular_file() ||
            entry.is_symlink()) {
            throw BundleSignatureError("unexpected entry in the signature folder");
        }
    }
    // Checked on the folder itself, since the entry checks above would pass for a link to a folder
    // holding the right two files.
    if (std::filesystem::is_symlink(folder, ec)) {
        throw BundleSignatureError("the signature folder is a link");
    }
    // Only the one trailing newline signBundle writes is removed; anything else left over makes
    // fromHex throw.
    if (!signatureText.empty() && signatureText.back() == '\n') {
        signatureText.pop_back();
    }
    std::vector<unsigned char> signature;
    try {
        signature = fromHex(signatureText);
    } catch (const BundleSignatureError&) {
        throw BundleSignatureError("the signature is unreadable");
    }
    Pkey key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
    MdCtx ctx(EVP_MD_CTX_new());
    // A key OpenSSL cannot build, or a signature of the wrong length, also ends here as a
    // mismatch.
    if (!key || !ctx ||
        EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                         reinterpret_cast<const unsigned char*>(manifest.data()),
                         manifest.size()) != 1) {
        throw BundleSignatureError("the signature does not match the manifest");
    }
    // The manifest is the signer's; now the bundle must be exactly what it lists.
    const auto blank = manifest.find("\n\n");
    if (blank == std::string::npos) {
        throw BundleSignatureError("the manifest has no identity section");
    }
    std::vector<std::string> identity;
    std::size_t start = 0;
    // Each identity line ends in '\n' before the blank, so find stays in range; e.g.
    // "A=1\nB=2\n\n" yields "A=1" and "B=2".
    while (start < blank) {
        const auto end = manifest.find('\n', start);
        identity.push_back(manifest.substr(start, end - start));
        start = end + 1;
    }
    // blank + 2 skips the last identity line's newline and the blank line itself.
    std::string listed = manifest.substr(blank + 2);
    std::string actual;
    for (const auto& line : entryLines(bundle)) {
        actual += line + "\n";
    }
    // A single comparison: an added, missing or changed file, folder or mode fails here.
    if (listed != actual) {
        throw BundleSignatureError("the bundle's files differ from its manifest");
    }
    return identity;
}

}  // namespace corvane::app
