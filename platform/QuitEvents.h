#pragma once
// The system's request that the app quit (at the end of the user's session),
// between the app shell, which receives it, and the host library, which
// decides it: the host registers one handler; the shell delivers each
// request and is answered once, "terminate" (no error) or "refused" (error
// number -128, the user-cancelled code). An accepted quit is followed by the
// host's terminate request, which runs the shell's terminate handler (or,
// without one, quits the process's default GApplication).
//
// The registry is one per process, although two copies of this layer live
// in it (the app links it, and libMorvik.so carries a hidden copy of its
// own): it is kept as type data of GObject in the process's one GLib, and
// holds plain C function pointers and contexts only, so no C++ object or
// static of one copy is ever used by the other.
//
// Thread safety: main thread only, every call and every callback.
// Failures: none. A request with no handler registered is not taken
// (deliver answers false and calls nothing); a handler that drops its
// reply unanswered answers "terminate", so the shell is never left waiting.
// Limits: one host handler and one terminate handler; a later registration
// replaces the earlier one.
#include <cstdint>
#include <functional>

namespace platform {

class QuitEvents {
public:
    enum class Answer { terminate, refused };
    static constexpr std::int32_t userCanceledError = -128;

    using Reply = std::function<void(Answer)>;
    using Handler = std::function<void(Reply)>;

    // The host's side.
    static void setHandler(Handler handler);
    static void clearHandler();
    // Asks the shell to end the app.
    static void requestTerminate();

    // The shell's side. True when a handler took the request; `reply` is
    // then called exactly once, possibly later.
    static bool deliver(Reply reply);
    static bool hasHandler();
    static void setTerminateHandler(std::function<void()> terminate);

    // The reply's error number: 0, or -128 for a refusal.
    static std::int32_t errorNumber(Answer answer) { return answer == Answer::refused ? userCanceledError : 0; }
};

}  // namespace platform
