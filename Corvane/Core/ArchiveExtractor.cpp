/*
 * Streams a zip from libarchive's reader into its disk writer one entry at a time, checking each
 * header before anything is written: entry count, contained path, plain file or folder type, and a
 * running byte total against the limits. Each accepted entry is rebased under the destination and
 * has its mode masked to the permission bits, then is copied block by block. The first failure
 * throws ArchiveError and leaves earlier entries on disk.
 */
#include "Corvane/Core/ArchiveExtractor.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <string>

namespace corvane::app {

namespace {

// Deleters let the reader and writer be freed on every exit, the throws below included.
struct ReadFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
    void operator()(archive* a) const { archive_write_free(a); }
};

// A relative path of plain components: no leading "/", no "." or ".." component, not empty.
bool isContainedPath(const std::string& path) {
    if (path.empty() || path.front() == '/') {
        return false;
    }
    std::size_t start = 0;
    // The "<=" lets a path ending in "/" still visit its empty last component, which then passes;
    // e.g. "a/b/" checks "a", "b" and "", while "a//b" fails on its empty middle one.
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        const auto component = path.substr(start, end - start);
        if (component == "..") {
            return false;
        }
        // "a//b" and "a/./b" are harmless but no archive of ours has them; "a/" ends a folder.
        if ((component.empty() || component == ".") && end != path.size()) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

}  // namespace

void extractZip(const std::filesystem::path& archivePath, const std::filesystem::path& destination,
                const ArchiveLimits& limits) {
    std::unique_ptr<archive, ReadFree> reader(archive_read_new());
    std::unique_ptr<archive, WriteFree> writer(archive_write_disk_new());
    if (!reader || !writer) {
        throw ArchiveError("out of memory");
    }
    archive_read_support_format_zip(reader.get());
    // Entries are written at "<destination>/<path>", an absolute path by construction, so the
    // absolute-path guard is ours (isContainedPath on the entry's own path) rather than the
    // library's, which would refuse every entry.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_NO_OVERWRITE);
    // 65536 is the block size, in bytes, the reader reads the file with.
    if (archive_read_open_filename(reader.get(), archivePath.c_str(), 65536) != ARCHIVE_OK) {
        throw ArchiveError("not a readable zip archive");
    }
    std::int64_t total = 0;
    std::size_t entries = 0;
    while (true) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) {
            break;
        }
        if (status != ARCHIVE_OK) {
            throw ArchiveError(std::string("damaged archive: ") +
                               archive_error_string(reader.get()));
        }
        // Counted before any other check, so the cap covers every header read, folders included.
        if (++entries > limits.maxEntries) {
            throw ArchiveError("too many entries");
        }
        const char* rawPath = archive_entry_pathname(entry);
        const std::string path = rawPath ? rawPath : "";
        if (!isContainedPath(path)) {
            throw ArchiveError("entry outside the folder: " + path);
        }
        const auto type = archive_entry_filetype(entry);
        if ((type != AE_IFREG && type != AE_IFDIR) || archive_entry_hardlink(entry) != nullptr ||
            archive_entry_symlink(entry) != nullptr) {
            throw ArchiveError("entry is not a plain file or folder: " + path);
        }
        // A declared size is charged before the header is written, so an oversized entry never
        // reaches the disk; e.g. with the 2 GiB default, two declared 1.5 GiB files fail at the
        // second header.
        if (archive_entry_size_is_set(entry)) {
            total += archive_entry_size(entry);
            if (total > limits.maxTotalBytes) {
                throw ArchiveError("archive too large");
            }
        }
        const auto target = (destination / path).string();
        archive_entry_set_pathname(entry, target.c_str());
        // Masking with 0777 drops the set-id and sticky bits before ARCHIVE_EXTRACT_PERM applies
        // the mode.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
            throw ArchiveError(std::string("cannot write: ") + archive_error_string(writer.get()));
        }
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        std::int64_t written = 0;
        while (true) {
            const int read = archive_read_data_block(reader.get(), &block, &size, &offset);
            if (read == ARCHIVE_EOF) {
                break;
            }
            if (read != ARCHIVE_OK) {
                throw ArchiveError(std::string("damaged entry: ") +
                                   archive_error_string(reader.get()));
            }
            written += static_cast<std::int64_t>(size);
            // Sizes a zip does not declare up front are counted as they come.
            if (!archive_entry_size_is_set(entry) && total + written > limits.maxTotalBytes) {
                throw ArchiveError("archive too large");
            }
            if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
                throw ArchiveError(std::string("cannot write: ") +
                                   archive_error_string(writer.get()));
            }
        }
        // Only undeclared sizes are added here; declared ones were charged at the header, so none
        // is counted twice.
        if (!archive_entry_size_is_set(entry)) {
            total += written;
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
            throw ArchiveError(std::string("cannot write: ") + archive_error_string(writer.get()));
        }
    }
    // Closing lets the disk writer finish what it deferred, such as folder modes and times, so a
    // failure there still fails the extraction.
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        throw ArchiveError(std::string("cannot write: ") + archive_error_string(writer.get()));
    }
}

}  // namespace corvane::app
