// The folder a domain is mounted at, apart from the mount itself: readying it (a stale mount of a
// process that died is detached; anything but an empty folder is refused, so nothing is ever
// hidden under a mount), closing the bare folder under a mount to writes, ending a FUSE
// connection, and removing the folder once the domain is gone.
//
// The bare folder is closed to writes (read-only, and immutable where the process may set that)
// while a mount sits on it, so that a program still writing there after the mount went away gets
// an error instead of leaving files on the local disk that nobody uploads and that would keep the
// next mount out.
//
// Thread safety: free functions without state of their own; calls for different paths may run at
// the same time.
#pragma once

#include <filesystem>

namespace corvane::host {

// Detaches a stale or live mount at `path` (umount2 for root, fusermount3 otherwise). True when
// something was detached.
bool detachMount(const std::filesystem::path& path);

// Readies `path` for a mount: creates it when missing, cleans up a stale mount, opens it to
// writes, refuses a non-empty folder or anything else. Throws std::runtime_error with the reason.
void prepareMountPoint(const std::filesystem::path& path);

// Closes the bare folder open at `fd` to writes; called once the mount sits on it. Best effort:
// where the immutable flag cannot be set the folder's mode has to do.
void closeToWrites(int fd);

// Removes the folder a domain was mounted at when it is empty and nothing is mounted there,
// opening it to writes first. Never removes a folder that holds anything. True when it is gone
// (or was never there); never throws.
bool removeMountPoint(const std::filesystem::path& path) noexcept;

// Ends the kernel connection of the FUSE mount at `path` (found in /proc/self/mountinfo), so that
// serving stops even while something still holds the mount (a shell's working folder): a lazy
// unmount alone keeps the connection, and with it the workers' reads, until the last holder lets
// go. Does nothing when the connection cannot be found or the control file system is not mounted.
void abortFuseConnection(const std::filesystem::path& path);

}  // namespace corvane::host
