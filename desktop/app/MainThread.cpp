/*
 * Hands closures to the thread that runs the GLib loop. post records a Step in a shared queue and
 * attaches an idle source for it; run_posted, destroy_posted and close then compete for the step
 * through its done flag, so at most one of run and dropped is called. open must be called on the
 * main thread before posts are accepted, and close settles whatever is still queued.
 */
#include "desktop/app/MainThread.h"

#include <list>
#include <mutex>
#include <thread>

namespace wrenfield {
namespace {

struct Step {
    std::function<void()> run;
    std::function<void()> dropped;
    // Guarded by State's lock; once true, the step's outcome belongs to whoever set it.
    bool done = false;
};

struct State {
    std::mutex lock;
    GMainContext* context = nullptr;
    std::thread::id main_thread;
    bool open = false;
    std::list<std::shared_ptr<Step>> queued;
};

State& state() {
    static auto* s = new State();
    return *s;
}

// Takes the step out of the queue; the one who takes it decides its fate.
bool take(const std::shared_ptr<Step>& step) {
    auto& s = state();
    std::lock_guard guard(s.lock);
    if (step->done) return false;
    step->done = true;
    s.queued.remove(step);
    return true;
}

struct Posted {
    std::shared_ptr<Step> step;
};

gboolean run_posted(gpointer data) {
    auto* posted = static_cast<Posted*>(data);
    // The step runs after take has released the lock, so it may itself post or query MainThread.
    if (take(posted->step) && posted->step->run) posted->step->run();
    return G_SOURCE_REMOVE;
}

void destroy_posted(gpointer data) {
    auto* posted = static_cast<Posted*>(data);
    // After a normal run the step is already taken and only posted is freed. If GLib destroys the
    // source undispatched, this reports the drop.
    if (take(posted->step) && posted->step->dropped) posted->step->dropped();
    delete posted;
}

}  // namespace

void MainThread::open(GMainContext* context) {
    auto& s = state();
    std::lock_guard guard(s.lock);
    s.context = context;
    s.main_thread = std::this_thread::get_id();
    s.open = true;
}

void MainThread::close() {
    std::list<std::shared_ptr<Step>> failed;
    {
        auto& s = state();
        std::lock_guard guard(s.lock);
        s.open = false;
        // Sources still attached to the context will find their steps done and skip them. The swap
        // lets the dropped callbacks run outside the lock.
        for (auto& step : s.queued) step->done = true;
        failed.swap(s.queued);
    }
    for (auto& step : failed) {
        if (step->dropped) step->dropped();
    }
}

bool MainThread::is_open() {
    auto& s = state();
    std::lock_guard guard(s.lock);
    return s.open;
}

bool MainThread::is_main() {
    auto& s = state();
    std::lock_guard guard(s.lock);
    return s.open && s.main_thread == std::this_thread::get_id();
}

bool MainThread::post(std::function<void()> run, std::function<void()> dropped) {
    auto step = std::make_shared<Step>();
    step->run = std::move(run);
    step->dropped = std::move(dropped);
    GMainContext* context = nullptr;
    {
        auto& s = state();
        std::lock_guard guard(s.lock);
        // The check and the enqueue share one lock hold, so close either makes this post fail or
        // finds the step in the queue.
        if (!s.open) return false;
        context = s.context;
        s.queued.push_back(step);
    }
    // Always queued, never run inline, also when posted from the main thread.
    GSource* source = g_idle_source_new();
    // Idle sources start at a lower priority; this one puts steps level with ordinary events so a
    // busy loop does not starve them.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_posted, new Posted{step}, destroy_posted);
    g_source_attach(source, context);
    // The context holds its own reference once the source is attached, so only the local one is
    // given up.
    g_source_unref(source);
    return true;
}

}  // namespace wrenfield
