// The main queue over a GLib main context: the context the application's event loop runs.
// post() attaches an idle source (safe from any thread; the work runs on the context's thread
// in a later iteration, never inside post()); delayed and repeating work are timeout sources
// attached to the context. Tolerance is not used: GLib's timers are cheap enough for the
// handful the application has.
//
// Thread safety: post() from any thread; everything else, and the destructor, on the thread that
// runs the context. The context must outlive the queue.
#pragma once

#include <map>
#include <memory>

#include "Corvane/Core/MainQueue.hpp"

typedef struct _GMainContext GMainContext;
typedef struct _GSource GSource;

namespace corvane::app {

class GLibMainQueue final : public MainQueue {
  public:
    // `context` null: the global default context.
    explicit GLibMainQueue(GMainContext* context = nullptr);
    // Destroys delayed and repeating work that has not run; posted work still runs.
    ~GLibMainQueue() override;
    GLibMainQueue(const GLibMainQueue&) = delete;
    GLibMainQueue& operator=(const GLibMainQueue&) = delete;

    void post(std::function<void()> work) override;
    WorkId postAfter(Duration delay, std::function<void()> work) override;
    WorkId scheduleRepeating(Duration interval, Duration tolerance,
                             std::function<void()> work) override;
    void cancel(WorkId id) override;

    struct Timed;

  private:
    WorkId attach(Duration delay, std::function<void()> work, bool repeat);

    GMainContext* context_;
    // Only the context's thread touches these.
    std::map<WorkId, GSource*> sources_;
    WorkId nextId_ = 1;
};

}  // namespace corvane::app
