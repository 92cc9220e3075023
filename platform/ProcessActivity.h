#pragma once
// The process-activity service: a process says that it does work the user
// asked for, so that the system neither throttles nor suspends it, and says
// when that work is over.
//
// Linux throttles no background application, so there is nothing to ask of
// the system: this layer hands out tokens, keeps the activities that are
// begun and not ended, and counts every begin, so that the rules that decide
// when to hold one are observable. Ending a token twice, or one this object
// never gave, changes nothing.
//
// Thread safety: any thread; the bookkeeping sits behind one mutex.
// Never fails.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace platform {

class ProcessActivity {
public:
    using Token = std::uint64_t;
    // User-initiated work that still lets the machine sleep when idle.
    static constexpr std::uint64_t userInitiatedAllowingIdleSystemSleep = 0xEFFFFF;

    struct Activity {
        std::uint64_t options = 0;
        std::string reason;
    };

    // The process's one service.
    static std::shared_ptr<ProcessActivity> shared();

    Token begin(std::uint64_t options, std::string_view reason);
    void end(Token token);

    // Activities begun and not yet ended, by token.
    std::map<Token, Activity> active() const;
    // Every begin since this object was made.
    std::size_t begun() const;

private:
    mutable std::mutex mutex_;
    std::map<Token, Activity> active_;
    Token next_ = 1;
    std::size_t begun_ = 0;
};

}  // namespace platform
