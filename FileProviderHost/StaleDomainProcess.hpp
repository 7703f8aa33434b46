// A domain process of an earlier daemon that still holds a replica: the daemon's end asks it to
// end, and it bounds its own end, but a process that cannot run (stopped, say) keeps the replica's
// lock, and with it the folder, from the next daemon's process for as long as it lives.
//
// The domain process records itself in the replica's lock file (its process id and start time);
// before a daemon starts a domain's process, it ends the one recorded there if, and only if, that
// process still holds the lock, is the one recorded (same start time), runs this very program,
// and is not a child of this daemon. Any other process is never touched.
//
// Thread safety: free functions without state of their own.
#pragma once

#include <chrono>
#include <filesystem>

namespace corvane::host {

// Records the calling process in the lock file of the replica in `replicaFolder`, whose lock it
// holds. Best effort: a failure is logged, never thrown.
void recordReplicaServer(const std::filesystem::path& replicaFolder) noexcept;

// Ends (SIGKILL) a stale domain process that holds the replica in `replicaFolder`, as described
// above, and waits at most `bound` for the lock to be let go. True when no process holds the
// replica afterwards. Never throws.
bool endStaleReplicaServer(const std::filesystem::path& replicaFolder,
                           std::chrono::milliseconds bound) noexcept;

}  // namespace corvane::host
