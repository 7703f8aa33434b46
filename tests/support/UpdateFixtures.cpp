/*
 * Builds updater test material at run time: an Ed25519 key pair as a raw public key plus a PEM
 * private key, a two-file bundle tree, and zip archives written with libarchive. entriesOfFolder
 * turns a folder tree into the ZipEntry list that writeZip takes. The alert double either answers
 * at once from a script or queues callbacks for answer(). The mover double numbers each move and
 * throws on chosen ones instead of delegating to the file-system mover.
 */
#include "support/UpdateFixtures.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "Platform/Errors.hpp"
#include "Platform/FileIO.hpp"

namespace corvane::testing {

TestSigningKey TestSigningKey::generate() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
        throw std::runtime_error("Ed25519 key generation failed");
    }
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
    TestSigningKey result;
    // The array's capacity is passed in; OpenSSL writes the raw key bytes into the array and sets
    // length to the count written.
    std::size_t length = result.publicKey.size();
    EVP_PKEY_get_raw_public_key(key.get(), result.publicKey.data(), &length);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    // The private key is written unencrypted (no cipher) so tests can load it directly.
    PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    result.privateKeyPem.assign(data, static_cast<std::size_t>(size));
    return result;
}

void makeBundle(const std::filesystem::path& bundle, const std::string& contents) {
    std::filesystem::create_directories(bundle / "bin");
    std::filesystem::create_directories(bundle / "share" / "corvane");
    // Both files hold the same text, so one string tells bundles apart.
    platform::writeFileAtomically(bundle / "bin" / "corvane", contents, 0755);
    platform::writeFileAtomically(bundle / "share" / "corvane" / "version", contents, 0644);
}

void writeZip(const std::filesystem::path& zip, const std::vector<ZipEntry>& entries) {
    std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(),
                                                                   archive_write_free);
    archive_write_set_format_zip(writer.get());
    if (archive_write_open_filename(writer.get(), zip.c_str()) != ARCHIVE_OK) {
        throw std::runtime_error("cannot create the zip");
    }
    for (const auto& item : entries) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                            archive_entry_free);
        archive_entry_set_pathname(entry.get(), item.path.c_str());
        archive_entry_set_perm(entry.get(), item.mode);
        switch (item.kind) {
            case ZipEntry::Kind::file:
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                // A regular file's size must be in the header before its data is written; folders
                // and links carry no data.
                archive_entry_set_size(entry.get(), static_cast<la_int64_t>(item.contents.size()));
                break;
            case ZipEntry::Kind::folder:
                archive_entry_set_filetype(entry.get(), AE_IFDIR);
                break;
            case ZipEntry::Kind::symlink:
                archive_entry_set_filetype(entry.get(), AE_IFLNK);
                // For a link, contents holds the target path rather than file bytes.
                archive_entry_set_symlink(entry.get(), item.contents.c_str());
                break;
        }
        if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK) {
            throw std::runtime_error(std::string("zip entry refused: ") +
                                     archive_error_string(writer.get()));
        }
        // An empty file gets only its header.
        if (item.kind == ZipEntry::Kind::file && !item.contents.empty()) {
            archive_write_data(writer.get(), item.contents.data(), item.contents.size());
        }
    }
    // Closing writes the end of the archive; the unique_ptr then frees the writer.
    archive_write_close(writer.get());
}

std::vector<ZipEntry> entriesOfFolder(const std::filesystem::path& folder,
                                      const std::string& prefix) {
    std::vector<ZipEntry> entries;
    // The root folder entry comes first, so every later path sits inside `prefix`. Later entries
    // follow the iterator's order, which the standard leaves unspecified.
    entries.push_back({prefix + "/", ZipEntry::Kind::folder, "", 0755});
    for (const auto& item : std::filesystem::recursive_directory_iterator(folder)) {
        struct stat info {};
        ::lstat(item.path().c_str(), &info);
        // For example, folder /tmp/x, item /tmp/x/bin/corvane and prefix "Corvane.app" give
        // "Corvane.app/bin/corvane".
        const auto relative = prefix + "/" + item.path().lexically_relative(folder).string();
        if (S_ISDIR(info.st_mode)) {
            // Folder entries get a trailing slash; the mode is masked to permission bits, so
            // 040755 becomes 0755.
            entries.push_back({relative + "/", ZipEntry::Kind::folder, "", info.st_mode & 0777});
        } else {
            entries.push_back({relative, ZipEntry::Kind::file, platform::readWholeFile(item.path()),
                               info.st_mode & 0777});
        }
    }
    return entries;
}

void ScriptedAlertPresenter::present(const app::AlertContent& alert,
                                     std::function<void(int)> answered) {
    // Recorded before either path, so held alerts also appear in shown.
    shown.push_back(alert);
    if (holdAnswers) {
        held.push_back(std::move(answered));
        return;
    }
    int button = 0;
    if (!scriptedButtons.empty()) {
        button = scriptedButtons.front();
        scriptedButtons.pop_front();
    }
    answered(button);
}

void ScriptedAlertPresenter::answer(int button) {
    if (held.empty()) {
        throw std::logic_error("no alert is waiting for an answer");
    }
    // Answers go to the oldest held alert first. The callback is moved out and popped before it
    // runs, so it can present another alert that is pushed onto held.
    auto answered = std::move(held.front());
    held.pop_front();
    answered(button);
}

void FailingBundleMover::move(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Counted before the check, so the first call is move 1. With failingMoves {2}, the second
    // call throws before real_.move runs, while the first and third move normally.
    ++moves;
    if (std::find(failingMoves.begin(), failingMoves.end(), moves) != failingMoves.end()) {
        throw platform::FileError(platform::FileErrorCode::writeUnknown,
                                  "The file could not be moved.", to.string());
    }
    real_.move(from, to);
}

}  // namespace corvane::testing
