#include "platform/QuitEvents.h"

#include <gio/gio.h>

#include <memory>
#include <utility>

namespace platform {

namespace {

using AnswerFunction = void (*)(std::int32_t errorNumber, void* context);

// The process's one registry, shared by every copy of this file: C members
// only, so either copy may call through what the other registered.
struct QuitRegistry {
    void (*deliver)(void* handlerContext, AnswerFunction answer, void* answerContext);
    void* handlerContext;
    void (*terminate)(void* terminateContext);
    void* terminateContext;
};

QuitRegistry& registry() {
    const GQuark key = g_quark_from_static_string("velko-quit-events");
    auto* found = static_cast<QuitRegistry*>(g_type_get_qdata(G_TYPE_OBJECT, key));
    if (!found) {
        // Lives as long as the process, like the GLib type it hangs on.
        found = new QuitRegistry{nullptr, nullptr, nullptr, nullptr};
        g_type_set_qdata(G_TYPE_OBJECT, key, found);
    }
    return *found;
}

// This copy's handlers.
QuitEvents::Handler& hostHandler() {
    static QuitEvents::Handler handler;
    return handler;
}
std::function<void()>& shellTerminate() {
    static std::function<void()> terminate;
    return terminate;
}

// The reply handed to the host: answers once, and "terminate" when dropped
// unanswered.
struct PendingAnswer {
    AnswerFunction answer = nullptr;
    void* context = nullptr;
    bool answered = false;
    void send(QuitEvents::Answer value) {
        if (answered || !answer) return;
        answered = true;
        answer(QuitEvents::errorNumber(value), context);
    }
    ~PendingAnswer() { send(QuitEvents::Answer::terminate); }
};

void deliverToHost(void*, AnswerFunction answer, void* answerContext) {
    auto pending = std::make_shared<PendingAnswer>();
    pending->answer = answer;
    pending->context = answerContext;
    QuitEvents::Handler handler = hostHandler();
    if (!handler) return;  // the pending answer says "terminate" as it goes
    handler([pending](QuitEvents::Answer value) { pending->send(value); });
}

void answerShell(std::int32_t errorNumber, void* context) {
    std::unique_ptr<QuitEvents::Reply> reply(static_cast<QuitEvents::Reply*>(context));
    if (*reply) (*reply)(errorNumber == 0 ? QuitEvents::Answer::terminate : QuitEvents::Answer::refused);
}

void terminateShell(void*) {
    auto terminate = shellTerminate();
    if (terminate) terminate();
}

}  // namespace

void QuitEvents::setHandler(Handler handler) {
    hostHandler() = std::move(handler);
    registry().deliver = deliverToHost;
    registry().handlerContext = nullptr;
}

void QuitEvents::clearHandler() {
    if (registry().deliver == deliverToHost) registry().deliver = nullptr;
    hostHandler() = nullptr;
}

bool QuitEvents::hasHandler() { return registry().deliver != nullptr; }

bool QuitEvents::deliver(Reply reply) {
    auto& shared = registry();
    if (!shared.deliver) return false;
    shared.deliver(shared.handlerContext, answerShell, new Reply(std::move(reply)));
    return true;
}

void QuitEvents::setTerminateHandler(std::function<void()> terminate) {
    shellTerminate() = std::move(terminate);
    registry().terminate = shellTerminate() ? terminateShell : nullptr;
    registry().terminateContext = nullptr;
}

void QuitEvents::requestTerminate() {
    auto& shared = registry();
    if (shared.terminate) {
        shared.terminate(shared.terminateContext);
        return;
    }
    if (GApplication* application = g_application_get_default()) g_application_quit(application);
}

}  // namespace platform
