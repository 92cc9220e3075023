#pragma once
// Who holds a socket, read from the kernel's own descriptor tables instead
// of a walk of /proc: a small BPF program on the kernel's task-file iterator
// reports every descriptor whose file is the socket, with that file's
// reference count and the number of tasks that share the table holding it.
// A walk of /proc asks the kernel once per process and once per descriptor;
// this asks once per walk, and a walk of one process's table costs a few
// system calls.
//
// Available only where this process may load a tracing BPF program (root:
// CAP_BPF with CAP_PERFMON, or CAP_SYS_ADMIN) on a kernel that describes
// its own types (/sys/kernel/btf/vmlinux). The program is built and loaded
// once, on first use or on a thread of its own, and trusted only after a
// walk of this process's own table (never every task's) has found a socket
// pair of its own under its pid, with a count that rises by one with a dup;
// otherwise (a kernel layout it cannot read, pids of another namespace, no
// privilege) it stays unavailable and callers go on without it. The peer
// checks walk one process's table only (inProcess); everywhere() costs as
// much as the machine has tasks and descriptors.
//
// A walk sees each table as it is when the walk reaches it, not all tables at
// one instant, and only the processes of this process's pid namespace.
// `references` counts every reference the kernel holds on the file but the
// walk's own: each descriptor in any table, each copy in flight inside a
// socket's queue (held by no table), one for each call in progress on it by
// a task whose table is shared (tableUsers above 1), and one for each entry
// of a poll or select that waits on it.
//
// Thread-safe: walks of different threads run side by side (the program
// reads its target from the slot of the thread that reads the walk), up to
// walkingThreads at once; a walk past that fails. Every failure is an empty
// optional; nothing throws but std::bad_alloc.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/UniqueFd.h"

namespace platform {

class SocketHolders {
public:
    struct Descriptor {
        pid_t process = 0;             // the holding process (thread-group id)
        int fd = -1;                   // the descriptor's number in that table
        std::uint64_t references = 0;  // the file's references, as above
        std::uint32_t tableUsers = 0;  // tasks sharing the holding table
    };

    // Threads that may walk at once.
    static constexpr std::uint32_t walkingThreads = 256;

    // The process's one instance, loaded on first use.
    static SocketHolders& shared();

    // Starts loading the instance on a thread of its own, so that a process
    // that starts goes on meanwhile (the load reads the kernel's type
    // information: tens of milliseconds). `first` runs on that thread before
    // the load begins (a test holds the load back with it). The first call
    // only; later ones do nothing.
    static void loadInBackground(std::function<void()> first = {});

    // The instance, unless a load that loadInBackground began still runs:
    // then nothing, for a caller that has another way to ask and should not
    // wait. Without such a load, the instance, loaded now if it was not.
    static SocketHolders* unlessLoading();

    // The instance once loaded, else nothing: a load on a thread of its
    // own is begun if none was (loadInBackground), and the caller, which
    // has another way to ask, never waits for it.
    static SocketHolders* ifLoaded();

    bool available() const { return available_; }

    // Every descriptor of the socket `inode` in every table this process's
    // namespace can name (a table shared by several processes appears once
    // for each of them).
    std::optional<std::vector<Descriptor>> everywhere(std::uint64_t inode);

    // The descriptors of the socket `inode` in the table of process `pid`
    // only. Nothing when the kernel cannot walk one process alone.
    std::optional<std::vector<Descriptor>> inProcess(pid_t pid, std::uint64_t inode);

    // A walk of the table of whatever process has the pid `pid` when it
    // runs, made once and run as often as asked (a process checked often is
    // not set up anew each time). It names a pid, not a process: the caller
    // makes sure the pid was its process's all along.
    class ProcessWalk {
    public:
        pid_t pid() const { return pid_; }

    private:
        friend class SocketHolders;
        pid_t pid_ = 0;
        UniqueFd link_;
    };
    std::optional<ProcessWalk> processWalk(pid_t pid);
    std::optional<std::vector<Descriptor>> inProcess(const ProcessWalk& walk, std::uint64_t inode);

    SocketHolders(const SocketHolders&) = delete;
    SocketHolders& operator=(const SocketHolders&) = delete;

private:
    SocketHolders();
    bool load();
    bool calibrate();
    // One sample of calibrate()'s: the raw count of a file held by one
    // descriptor, if the sample was quiet.
    std::optional<std::uint64_t> oneReference();
    std::optional<std::vector<Descriptor>> walk(int link, std::uint64_t inode);
    UniqueFd linkOne(pid_t pid);

    bool available_ = false;
    UniqueFd target_;  // the inode each walking thread looks for, under its thread id
    UniqueFd program_;
    UniqueFd allTasks_;            // the iterator link over every task
    std::uint64_t countBase_ = 0;  // the raw count of a file with no reference but the walk's
    bool calibrated_ = false;
};

}  // namespace platform
