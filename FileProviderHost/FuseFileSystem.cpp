#define FUSE_USE_VERSION 312
#include "FileProviderHost/FuseFileSystem.hpp"

#include <fcntl.h>
#include <fuse3/fuse_lowlevel.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <vector>

#include "FileProviderHost/KernelRequests.hpp"
#include "FileProviderHost/NameLimit.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/Logger.hpp"
#include "Platform/SqliteError.hpp"
#include "SharedModels/CorvaneConstants.hpp"

namespace corvane::host {
namespace {

const platform::Logger& log() {
    static const platform::Logger logger(std::string(CorvaneConstants::daemonSubsystem), "Fuse");
    return logger;
}

// How long the kernel may keep names and attributes without asking again. Short, because the
// remote side changes them too; what we learn of is invalidated at once anyway.
constexpr double kCacheSeconds = 1.0;

struct OpenFile {
    int fd = -1;
    // Opened for appending: a descriptor of the contents that writes at their end, whatever
    // offset the kernel names. It names the end of the size it was told, which a version fetched
    // at the open may have moved, and a write to a mount without writeback caching never asks
    // for the size again. Pages written back from a shared mapping still go where they belong.
    int appendFd = -1;
    Inode inode = 0;
    std::atomic<bool> wrote{false};
    // A reader's open that answered while the contents still arrived: its reads wait for their
    // bytes and come from the stream's file.
    std::shared_ptr<ContentStream> stream;
};

FuseFileSystem& fs(fuse_req_t req) {
    return *static_cast<FuseFileSystem*>(fuse_req_userdata(req));
}

FileOperations& ops(fuse_req_t req) {
    return fs(req).operations();
}

// Frees an open file's handle and tells the operations it closed.
void closeFile(FileOperations& operations, OpenFile* file) {
    ::close(file->fd);
    if (file->appendFd >= 0) {
        ::close(file->appendFd);
    }
    const Inode inode = file->inode;
    const bool wrote = file->wrote;
    delete file;
    operations.release(inode, wrote);
}

struct timespec timespecOf(platform::Date date) {
    const std::int64_t micros = date.microsecondsSince1970();
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(platform::floorDiv(micros, 1000000));
    ts.tv_nsec = static_cast<long>((micros - ts.tv_sec * 1000000LL) * 1000);
    return ts;
}

// What files tell programs to read and write at a time (cat, cp and their kind size their buffer
// by it): the most the kernel passes to the mount in one request, each of which is a round trip
// through it. At 4 KiB programs used 128 KiB pieces, and a big copy spent more time in round
// trips than in moving bytes.
constexpr blksize_t kPreferredIoSize = 1 << 20;

struct stat statOf(const Attributes& a) {
    struct stat st {};
    st.st_ino = a.inode;
    st.st_mode = a.isFolder ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    st.st_nlink = a.isFolder ? 2 : (a.unlinked ? 0 : 1);
    st.st_uid = ::getuid();
    st.st_gid = ::getgid();
    st.st_size = a.isFolder ? 0 : a.size;
    st.st_blksize = kPreferredIoSize;
    st.st_blocks = (st.st_size + 511) / 512;
    st.st_mtim = timespecOf(a.modified);
    st.st_ctim = st.st_mtim;
    st.st_atim = st.st_mtim;
    return st;
}

fuse_entry_param entryOf(const Attributes& a) {
    fuse_entry_param e{};
    e.ino = a.inode;
    e.generation = 1;
    e.attr = statOf(a);
    e.attr_timeout = kCacheSeconds;
    e.entry_timeout = kCacheSeconds;
    return e;
}

// Answers a program gets for asking something a local file system refuses too (a taken or
// too long name, a folder that is not empty, an interrupted wait): part of normal use, not a
// fault of the mount.
bool isOrdinaryRefusal(int error) {
    switch (error) {
        case ENOENT:
        case EEXIST:
        case ENOTEMPTY:
        case ENAMETOOLONG:
        case EFBIG:
        case EPERM:
        case EINVAL:
        case EISDIR:
        case ENOTDIR:
        case EILSEQ:
        case EINTR:
            return true;
        default:
            return false;
    }
}

// Runs `work`, answering the request with the errno of a failure.
template <typename Work>
void answer(fuse_req_t req, Work&& work) {
    try {
        work();
    } catch (const FileSystemError& e) {
        if (!isOrdinaryRefusal(e.errnoValue())) {
            log().error("A file operation failed: %{public}s", std::string(e.what()));
        } else if (e.errnoValue() != ENOENT) {
            log().info("A file operation was refused: %{public}s", std::string(e.what()));
        }
        fuse_reply_err(req, e.errnoValue());
    } catch (const platform::DatabaseError& e) {
        log().error("A file operation failed: %{public}s", std::string(e.what()));
        // The replica's file system is full: the program says so, and tries again later.
        fuse_reply_err(req, errnoForDatabaseCode(e.code()));
    } catch (const std::exception& e) {
        log().error("A file operation failed: %{public}s", std::string(e.what()));
        fuse_reply_err(req, EIO);
    }
}

void onInterrupt(fuse_req_t, void* data) {
    static_cast<Interruption*>(data)->interrupt();
}

void doLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    answer(req, [&] {
        requireNameWithinLimit(name);
        const fuse_entry_param e = entryOf(ops(req).lookup(parent, name));
        fuse_reply_entry(req, &e);
    });
}

void doGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    answer(req, [&] {
        const struct stat st = statOf(ops(req).getattr(ino));
        fuse_reply_attr(req, &st, kCacheSeconds);
    });
}

void doSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info*) {
    answer(req, [&] {
        Attributes a = ops(req).getattr(ino);
        if (toSet & FUSE_SET_ATTR_SIZE) {
            a = ops(req).truncate(ino, attr->st_size);
        }
        if (toSet & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW)) {
            platform::Date when = platform::Date::now();
            if (!(toSet & FUSE_SET_ATTR_MTIME_NOW)) {
                when = platform::Date(static_cast<std::int64_t>(attr->st_mtim.tv_sec) * 1000000 +
                                      attr->st_mtim.tv_nsec / 1000);
            }
            a = ops(req).setModified(ino, when);
        }
        // Modes, owners and access times are not kept: accepted so that copies that carry them
        // over still work.
        const struct stat st = statOf(a);
        fuse_reply_attr(req, &st, kCacheSeconds);
    });
}

// A folder's entries as of its opendir, answered from while the handle stays open.
struct Listing {
    std::uint64_t listingVersion =
        0;  // the operations' listingVersion() before the entries were read
    std::vector<DirectoryEntry> entries;
};

void doOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    answer(req, [&] {
        auto listing = std::make_unique<Listing>();
        listing->listingVersion = ops(req).listingVersion();
        listing->entries = ops(req).readdir(ino);
        auto* raw = listing.release();
        fi->fh = reinterpret_cast<std::uint64_t>(raw);
        fs(req).track(fi->fh, [raw] { delete raw; });
        fuse_reply_open(req, fi);
    });
}

// An entry's attributes as of now: the listing was taken at opendir, and a file written since
// has grown or shrunk. The kernel takes a listing's sizes as the files' sizes, so a stale one
// would cut short what readers and appenders see.
Attributes currentAttributes(const DirectoryEntry& entry) {
    Attributes a = entry.attributes;
    struct stat st {};
    if (!entry.contents.empty() && ::stat(entry.contents.c_str(), &st) == 0) {
        a.size = st.st_size;
    }
    return a;
}

// Fills one reply of a listing from the snapshot taken at opendir. With `plus`, each entry
// carries its attributes, so the kernel needs no lookup per name afterwards (ls -l of a large
// folder would otherwise cost a request per entry).
void replyListing(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi,
                  bool plus) {
    const Listing& listing = *reinterpret_cast<Listing*>(fi->fh);
    const auto& entries = listing.entries;
    // Attributes make the kernel hold the name as that item's, with that size: a name removed or
    // moved since opendir would come back to life there, and a file changed remotely would be
    // read only up to its old size. Such a listing checks each name again.
    const bool recheck = plus && listing.listingVersion != ops(req).listingVersion();
    std::vector<char> buffer(size);
    std::size_t used = 0;
    // Offsets 1 and 2 are "." and ".."; entry i follows at i + 3.
    const auto total = static_cast<off_t>(entries.size()) + 2;
    for (off_t next = offset; next < total; ++next) {
        // "." and ".." go without attributes: the kernel knows those folders already.
        fuse_entry_param e{};
        const char* name = nullptr;
        std::optional<DirectoryEntry> current;
        if (next < 2) {
            name = next == 0 ? "." : "..";
            e.attr.st_ino = ino;
            e.attr.st_mode = S_IFDIR;
        } else {
            const DirectoryEntry* listed = &entries[static_cast<std::size_t>(next - 2)];
            if (recheck) {
                current = ops(req).currentEntry(ino, listed->name);
                if (!current) {
                    continue;  // gone since opendir
                }
                listed = &*current;
            }
            const DirectoryEntry& entry = *listed;
            name = entry.name.c_str();
            if (plus) {
                e = entryOf(currentAttributes(entry));
            } else {
                e.attr.st_ino = entry.inode;
                e.attr.st_mode = entry.isFolder ? S_IFDIR : S_IFREG;
            }
        }
        char* at = buffer.data() + used;
        const std::size_t room = size - used;
        const std::size_t needed = plus ? fuse_add_direntry_plus(req, at, room, name, &e, next + 1)
                                        : fuse_add_direntry(req, at, room, name, &e.attr, next + 1);
        if (needed > room) {
            break;
        }
        used += needed;
    }
    fuse_reply_buf(req, buffer.data(), used);
}

void doReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
    replyListing(req, ino, size, offset, fi, false);
}

void doReaddirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
    replyListing(req, ino, size, offset, fi, true);
}

void doReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    fs(req).untrack(fi->fh);
    delete reinterpret_cast<Listing*>(fi->fh);
    fuse_reply_err(req, 0);
}

int openFd(const std::filesystem::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) {
        throw FileSystemError(EIO, std::string("opening contents: ") + std::strerror(errno));
    }
    return fd;
}

void doOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    answer(req, [&] {
        Interruption interruption;
        const std::stop_callback unmounting(fs(req).servingToken(),
                                            [&interruption] { interruption.interrupt(); });
        fuse_req_interrupt_func(req, onInterrupt, &interruption);
        const bool readOnly = (fi->flags & O_ACCMODE) == O_RDONLY;
        FileOperations::Opened opened;
        try {
            // An appending open keeps a writing descriptor of the contents file: it waits.
            opened = openForKernel(ops(req), ino, (fi->flags & O_TRUNC) != 0,
                                   readOnly && (fi->flags & O_APPEND) == 0, &interruption,
                                   [&](Inode inode) { fs(req).forgetAttributesNow(inode); });
        } catch (...) {
            fuse_req_interrupt_func(req, nullptr, nullptr);
            throw;
        }
        fuse_req_interrupt_func(req, nullptr, nullptr);
        auto file = std::make_unique<OpenFile>();
        file->inode = ino;
        try {
            if (opened.stream) {
                file->fd = ::fcntl(opened.stream->fd(), F_DUPFD_CLOEXEC, 0);
                if (file->fd < 0) {
                    throw FileSystemError(EIO,
                                          std::string("opening contents: ") + std::strerror(errno));
                }
                file->stream = std::move(opened.stream);
                // Each read is then the reader's own request, which its signal interrupts, and
                // it reads the version it opened to its end, whatever size the kernel learns
                // meanwhile: read-ahead by the kernel would have no reader to interrupt, and the
                // page cache would stop at a newer version's size.
                fi->direct_io = 1;
            } else {
                file->fd = openFd(opened.contents, readOnly ? O_RDONLY : O_RDWR);
            }
            if (fi->flags & O_APPEND) {
                file->appendFd = openFd(opened.contents, O_WRONLY | O_APPEND);
            }
        } catch (...) {
            if (file->fd >= 0) {
                ::close(file->fd);
            }
            file.reset();
            ops(req).release(ino, false);
            throw;
        }
        file->wrote = (fi->flags & O_TRUNC) != 0;
        auto* raw = file.release();
        fi->fh = reinterpret_cast<std::uint64_t>(raw);
        fs(req).track(fi->fh, [raw, &operations = ops(req)] { closeFile(operations, raw); });
        fuse_reply_open(req, fi);
    });
}

void doCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t, fuse_file_info* fi) {
    answer(req, [&] {
        auto [attributes, path] = ops(req).create(parent, name);
        auto file = std::make_unique<OpenFile>();
        file->inode = attributes.inode;
        try {
            file->fd = openFd(path, O_RDWR);
        } catch (...) {
            ops(req).release(attributes.inode, true);
            throw;
        }
        file->wrote = true;
        auto* raw = file.release();
        fi->fh = reinterpret_cast<std::uint64_t>(raw);
        fs(req).track(fi->fh, [raw, &operations = ops(req)] { closeFile(operations, raw); });
        const fuse_entry_param e = entryOf(attributes);
        fuse_reply_create(req, &e, fi);
    });
}

OpenFile& fileOf(fuse_file_info* fi) {
    return *reinterpret_cast<OpenFile*>(fi->fh);
}

// Replies to reads move the contents file's pages into the kernel's pipe instead of copying them
// through a buffer of ours: libfuse splices only when asked to, and a read then cost a copy out
// of the page cache and another into the kernel.
void wantSplicedReads(fuse_conn_info* conn) {
    conn->want |= conn->capable & (FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE);
}

// The descriptor a streamed read takes its bytes from, once they came; an interrupt ends the
// wait (EINTR).
int awaitStream(fuse_req_t req, ContentStream& stream, off_t offset, size_t size) {
    Interruption interruption;
    std::stop_source stop;
    interruption.setCanceller([&stop] { stop.request_stop(); });
    const std::stop_callback unmounting(fs(req).servingToken(),
                                        [&interruption] { interruption.interrupt(); });
    fuse_req_interrupt_func(req, onInterrupt, &interruption);
    try {
        const int fd = stream.await(offset, size, stop.get_token());
        fuse_req_interrupt_func(req, nullptr, nullptr);
        return fd;
    } catch (...) {
        fuse_req_interrupt_func(req, nullptr, nullptr);
        throw;
    }
}

void doRead(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
    OpenFile& file = fileOf(fi);
    int fd = file.fd;
    if (file.stream) {
        if (const auto ready = file.stream->ready(offset, size)) {
            fd = *ready;
        } else {
            try {
                fd = awaitStream(req, *file.stream, offset, size);
            } catch (const FileSystemError& error) {
                fuse_reply_err(req, error.errnoValue());
                return;
            }
        }
    }
    fuse_bufvec buf = FUSE_BUFVEC_INIT(size);
    buf.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    buf.buf[0].fd = fd;
    buf.buf[0].pos = offset;
    fuse_reply_data(req, &buf, FUSE_BUF_SPLICE_MOVE);
}

void doWrite(fuse_req_t req, fuse_ino_t ino, const char* data, size_t size, off_t offset,
             fuse_file_info* fi) {
    OpenFile& file = fileOf(fi);
    // On an appending descriptor pwrite writes at the end (Linux), as wanted (OpenFile).
    const int fd = file.appendFd >= 0 && !fi->writepage ? file.appendFd : file.fd;
    const ssize_t written = ::pwrite(fd, data, size, offset);
    if (written < 0) {
        fuse_reply_err(req, errno);
        return;
    }
    file.wrote = true;
    answer(req, [&] {
        ops(req).noteWritten(ino);
        fuse_reply_write(req, static_cast<size_t>(written));
    });
}

void doFlush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    // A reader that read every byte finds the file here once its close returns. Any copy of the
    // descriptor closes this way (a forked child's too): the other holders' reads go on.
    if (const auto& stream = fileOf(fi).stream) {
        stream->close();
    }
    fuse_reply_err(req, 0);
}

void doFsync(fuse_req_t req, fuse_ino_t, int datasync, fuse_file_info* fi) {
    fuse_reply_err(req, syncContents(fileOf(fi).fd, datasync != 0));
}

void doRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    fs(req).untrack(fi->fh);
    answer(req, [&] {
        closeFile(ops(req), reinterpret_cast<OpenFile*>(fi->fh));
        fuse_reply_err(req, 0);
    });
}

void doMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
    answer(req, [&] {
        const fuse_entry_param e = entryOf(ops(req).mkdir(parent, name));
        fuse_reply_entry(req, &e);
    });
}

void doUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    answer(req, [&] {
        requireNameWithinLimit(name);
        ops(req).unlink(parent, name);
        fuse_reply_err(req, 0);
    });
}

void doRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    answer(req, [&] {
        requireNameWithinLimit(name);
        ops(req).rmdir(parent, name);
        fuse_reply_err(req, 0);
    });
}

void doRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
              const char* newName, unsigned int flags) {
    answer(req, [&] {
        renameWithFlags(ops(req), parent, name, newParent, newName, flags);
        fuse_reply_err(req, 0);
    });
}

// The bucket has no links. EPERM is what file systems without them answer; ENOSYS, which the
// kernel answers for an operation left out, reads to tar and others as a broken file system.
void doSymlink(fuse_req_t req, const char*, fuse_ino_t, const char*) {
    fuse_reply_err(req, EPERM);
}

void doLink(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) {
    fuse_reply_err(req, EPERM);
}

void doStatfs(fuse_req_t req, fuse_ino_t) {
    struct statvfs st {};
    st.f_bsize = 4096;
    st.f_frsize = 4096;
    st.f_blocks = 1ULL << 30;
    st.f_bfree = 1ULL << 30;
    st.f_bavail = 1ULL << 30;
    st.f_files = 1ULL << 20;
    st.f_ffree = 1ULL << 20;
    st.f_namemax = platform::kMaxFileNameBytes;
    fuse_reply_statfs(req, &st);
}

// Listings always carry attributes: left to guess, the kernel asks for them only in a folder's
// first reply and then looks up every further name on its own.
void wantListingsWithAttributes(fuse_conn_info* conn) {
    conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
}

void doInit(void*, fuse_conn_info* conn) {
    wantListingsWithAttributes(conn);
    wantSplicedReads(conn);
}

fuse_lowlevel_ops makeOperations() {
    fuse_lowlevel_ops o{};
    o.init = doInit;
    o.lookup = doLookup;
    o.getattr = doGetattr;
    o.setattr = doSetattr;
    o.opendir = doOpendir;
    o.readdir = doReaddir;
    o.readdirplus = doReaddirplus;
    o.releasedir = doReleasedir;
    o.open = doOpen;
    o.create = doCreate;
    o.read = doRead;
    o.write = doWrite;
    o.flush = doFlush;
    o.fsync = doFsync;
    o.release = doRelease;
    o.mkdir = doMkdir;
    o.unlink = doUnlink;
    o.rmdir = doRmdir;
    o.rename = doRename;
    o.symlink = doSymlink;
    o.link = doLink;
    o.statfs = doStatfs;
    return o;
}

}  // namespace

FuseFileSystem::FuseFileSystem(FileOperations& operations, std::string fsName)
    : operations_(operations), fsName_(std::move(fsName)) {}

FuseFileSystem::~FuseFileSystem() = default;

void FuseFileSystem::serve(const std::filesystem::path& mountPoint, std::stop_token stop,
                           const std::function<void()>& onMounted) {
    prepareMountPoint(mountPoint);
    const std::string options = "default_permissions,fsname=" + fsName_ + ",subtype=corvane";
    std::vector<char*> argv{const_cast<char*>("corvane-fileproviderd"), const_cast<char*>("-o"),
                            const_cast<char*>(options.c_str())};
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    const fuse_lowlevel_ops operations = makeOperations();
    fuse_session* session = fuse_session_new(&args, &operations, sizeof(operations), this);
    // Parsing may have copied the arguments into memory of libfuse's own.
    fuse_opt_free_args(&args);
    if (!session) {
        throw std::runtime_error("The file system session could not be created.");
    }
    // Opened before the mount covers it: the folder underneath is closed to writes through this.
    const int folder = ::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool mountedNow = fuse_session_mount(session, mountPoint.c_str()) == 0;
    if (folder >= 0) {
        closeToWrites(folder);
        ::close(folder);
    }
    if (!mountedNow) {
        fuse_session_destroy(session);
        throw std::runtime_error("The mount point could not be mounted.");
    }
    std::stop_source serving;
    {
        std::lock_guard lock(mutex_);
        mounted_ = true;
        serving_ = serving;
    }
    session_ = session;
    std::jthread notifier([this, session](std::stop_token stop) { notifyLoop(session, stop); });
    log().info("Mounted at %s", mountPoint.string());
    if (onMounted) {
        onMounted();
    }
    {
        // Detaching the mount ends the kernel connection, which ends every worker's read.
        std::stop_callback unmountOnStop(stop, [session, mountPoint, serving]() mutable {
            serving.request_stop();
            fuse_session_exit(session);
            abortFuseConnection(mountPoint);
            detachMount(mountPoint);
        });
        fuse_loop_config* config = fuse_loop_cfg_create();
        fuse_loop_cfg_set_max_threads(config, 16);
        fuse_loop_cfg_set_idle_threads(config, 4);
        fuse_session_loop_mt(session, config);
        fuse_loop_cfg_destroy(config);
    }
    session_ = nullptr;
    {
        std::lock_guard lock(mutex_);
        mounted_ = false;
        pending_.clear();
    }
    notifier.request_stop();
    notifier.join();
    std::map<std::uint64_t, std::function<void()>> leftovers;
    {
        std::lock_guard lock(handlesMutex_);
        leftovers.swap(handles_);
    }
    for (auto& [handle, cleanup] : leftovers) {
        cleanup();
    }
    fuse_session_unmount(session);
    fuse_session_destroy(session);
    log().info("Unmounted %s", mountPoint.string());
}

std::stop_token FuseFileSystem::servingToken() const {
    std::lock_guard lock(mutex_);
    return serving_.get_token();
}

void FuseFileSystem::track(std::uint64_t handle, std::function<void()> cleanup) {
    std::lock_guard lock(handlesMutex_);
    handles_[handle] = std::move(cleanup);
}

void FuseFileSystem::untrack(std::uint64_t handle) {
    std::lock_guard lock(handlesMutex_);
    handles_.erase(handle);
}

void FuseFileSystem::invalidateInode(Inode inode) {
    std::lock_guard lock(mutex_);
    if (mounted_) {
        pending_.push_back(Notification{inode, std::nullopt});
        queued_.notify_all();
    }
}

void FuseFileSystem::invalidateEntry(Inode parent, const std::string& name) {
    std::lock_guard lock(mutex_);
    if (mounted_) {
        pending_.push_back(Notification{parent, name});
        queued_.notify_all();
    }
}

void FuseFileSystem::forgetAttributesNow(Inode inode) {
    // A negative offset leaves the cached pages alone: no page lock is taken, so this may run
    // inside a request. An inode the kernel does not know answers an error that changes nothing.
    if (fuse_session* session = session_) {
        fuse_lowlevel_notify_inval_inode(session, inode, -1, 0);
    }
}

void FuseFileSystem::forgetAttributes(Inode inode) {
    // Serving ends under this lock before the session goes.
    std::lock_guard lock(mutex_);
    if (mounted_) {
        forgetAttributesNow(inode);
    }
}

void FuseFileSystem::notifyLoop(fuse_session* session, std::stop_token stop) {
    for (;;) {
        Notification next;
        {
            std::unique_lock lock(mutex_);
            if (!queued_.wait(lock, stop, [this] { return !pending_.empty(); })) {
                return;
            }
            next = std::move(pending_.front());
            pending_.pop_front();
        }
        // Errors are expected and harmless: the kernel may not know the inode or name any more.
        if (next.name) {
            fuse_lowlevel_notify_inval_entry(session, next.inode, next.name->c_str(),
                                             next.name->size());
        } else {
            fuse_lowlevel_notify_inval_inode(session, next.inode, 0, 0);
        }
    }
}

}  // namespace corvane::host
