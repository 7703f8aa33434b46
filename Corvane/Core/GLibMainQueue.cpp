#include "Corvane/Core/GLibMainQueue.hpp"

#include <glib.h>

#include <stdexcept>

namespace corvane::app {

struct GLibMainQueue::Timed {
    GLibMainQueue* queue;
    MainQueue::WorkId id;
    std::function<void()> work;
    bool repeat;
};

namespace {

gboolean runPosted(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void freePosted(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

gboolean runTimed(gpointer data) {
    auto* timed = static_cast<GLibMainQueue::Timed*>(data);
    if (!timed->repeat) {
        // Forgotten before it runs, so the work may post or cancel freely and a later cancel of
        // this id finds nothing.
        timed->queue->cancel(timed->id);
    }
    // A copy: a repeating work item may cancel itself, which frees `timed`.
    auto work = timed->work;
    work();
    return timed->repeat ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void freeTimed(gpointer data) {
    delete static_cast<GLibMainQueue::Timed*>(data);
}

guint milliseconds(MainQueue::Duration duration) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
    return ms <= 0 ? 0u : static_cast<guint>(std::min<long long>(ms, G_MAXUINT));
}

}  // namespace

GLibMainQueue::GLibMainQueue(GMainContext* context)
    : context_(context ? context : g_main_context_default()) {
    g_main_context_ref(context_);
}

GLibMainQueue::~GLibMainQueue() {
    const auto sources = std::move(sources_);
    for (const auto& [id, source] : sources) {
        g_source_destroy(source);
        g_source_unref(source);
    }
    g_main_context_unref(context_);
}

void GLibMainQueue::post(std::function<void()> work) {
    // Always through a source: g_main_context_invoke would run the work at once on any thread
    // that can take the context, a worker included, and out of order on the main thread.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, runPosted, new std::function<void()>(std::move(work)),
                          freePosted);
    g_source_attach(source, context_);
    g_source_unref(source);
}

MainQueue::WorkId GLibMainQueue::attach(Duration delay, std::function<void()> work, bool repeat) {
    const WorkId id = nextId_++;
    GSource* source = g_timeout_source_new(milliseconds(delay));
    g_source_set_callback(source, runTimed, new Timed{this, id, std::move(work), repeat},
                          freeTimed);
    g_source_attach(source, context_);
    sources_.emplace(id, source);
    return id;
}

MainQueue::WorkId GLibMainQueue::postAfter(Duration delay, std::function<void()> work) {
    return attach(delay, std::move(work), false);
}

MainQueue::WorkId GLibMainQueue::scheduleRepeating(Duration interval, Duration,
                                                   std::function<void()> work) {
    if (interval <= Duration::zero()) {
        throw std::invalid_argument("repeating work needs a positive interval");
    }
    return attach(interval, std::move(work), true);
}

void GLibMainQueue::cancel(WorkId id) {
    const auto found = sources_.find(id);
    if (found == sources_.end()) {
        return;
    }
    GSource* source = found->second;
    sources_.erase(found);
    g_source_destroy(source);
    g_source_unref(source);
}

}  // namespace corvane::app
