// CommitGate lets whoever hands a write to another party decide later whether that write may
// become visible: the party may do the work that shows nothing (send the parts of an upload)
// before the decision, and waits for it before the step that makes the write take effect. The
// first decision counts; a later one changes nothing, so a decision taken under the handing
// side's own lock is final.
//
// Thread safety: every member may be called from any thread at any time.
#pragma once

#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace corvane::platform {

class CommitGate {
  public:
    enum class Verdict { undecided, go, abandoned };

    // The write may take effect. False when it was abandoned first.
    bool open() { return decide(Verdict::go); }
    // The write must not take effect. False when it was let go first.
    bool abandon() { return decide(Verdict::abandoned); }
    Verdict verdict() const;
    // Waits for the decision. Throws CancellationError when `stop` comes first.
    Verdict wait(std::stop_token stop) const;

  private:
    bool decide(Verdict verdict);

    mutable std::mutex mutex_;
    mutable std::condition_variable_any decided_;
    Verdict verdict_ = Verdict::undecided;  // guarded by mutex_
};

}  // namespace corvane::platform
