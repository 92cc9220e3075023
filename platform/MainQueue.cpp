#include "platform/MainQueue.h"

#include <glib.h>

namespace platform {

struct MainQueue::Shared {
    explicit Shared(GMainContext* c) : context(g_main_context_ref(c)) {}
    ~Shared() { g_main_context_unref(context); }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    GMainContext* context;
    // Asio asks every executor for the context it belongs to; services are
    // never registered on it by the queue itself.
    asio::execution_context executionContext;
};

namespace {

gboolean runOnce(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void destroyWork(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

MainQueue MainQueue::main() {
    // Never destroyed: work may still be posted from other threads while the
    // process exits.
    static auto* shared = new std::shared_ptr<Shared>(std::make_shared<Shared>(g_main_context_default()));
    return MainQueue(*shared);
}

MainQueue::MainQueue(GMainContext* context) : shared_(std::make_shared<Shared>(context)) {}

GMainContext* MainQueue::context() const { return shared_->context; }

asio::execution_context& MainQueue::query(asio::execution::context_t) const noexcept {
    return shared_->executionContext;
}

bool MainQueue::runningInThisThread() const { return g_main_context_is_owner(shared_->context); }

void MainQueue::post(std::function<void()> work) const {
    GSource* source = g_idle_source_new();
    // Default priority, not idle priority: the queue's work is the app's own
    // event handling and must not wait for every redraw to finish.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, runOnce, new std::function<void()>(std::move(work)), destroyWork);
    g_source_attach(source, shared_->context);
    g_source_unref(source);
}

MainQueueLoop::MainQueueLoop()
    : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)), queue_(context_) {}

MainQueueLoop::~MainQueueLoop() {
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

void MainQueueLoop::run() { g_main_loop_run(loop_); }

void MainQueueLoop::quit() { g_main_loop_quit(loop_); }

bool MainQueueLoop::runUntil(const std::function<bool()>& done, std::chrono::steady_clock::duration limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    // A ticking source bounds each blocking iteration, so the limit is seen
    // even when nothing is posted.
    GSource* tick = g_timeout_source_new(10);
    g_source_set_callback(
        tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(tick, context_);
    bool held = done();
    while (!held && std::chrono::steady_clock::now() < end) {
        g_main_context_iteration(context_, TRUE);
        held = done();
    }
    g_source_destroy(tick);
    g_source_unref(tick);
    return held;
}

}  // namespace platform
