#pragma once
// The one owner of a raw descriptor: closes it exactly once, when the owner
// goes away or is given another. Move-only. Not thread-safe: one owner, one
// thread at a time, as for any value. A close that fails is not reported;
// callers that must know whether data reached the disk call closeChecked().
#include <utility>

namespace platform {

class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }

    // Gives the descriptor up without closing it.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the held descriptor (if any) and takes `fd`.
    void reset(int fd = -1) noexcept;
    // Closes now and reports whether close succeeded (true for no descriptor).
    bool closeChecked() noexcept;

private:
    int fd_ = -1;
};

}  // namespace platform
