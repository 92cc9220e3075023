#pragma once
// CPU pinning for benchmarks that run several processes side by side: each
// process gets CPUs of its own, so one side's threads never take the CPU
// another side needs, and a figure says how many CPUs the side it measures
// had.
//
// The CPUs are handed out in order from the benchmark's own affinity (pick
// them with `taskset -c LIST <benchmark>`); when the set has fewer than asked
// for, the hand-out wraps around and the sides share CPUs in turn.
// A process started inside spawnedOn() runs on the CPUs given, and so do
// every thread it starts and every process it starts in turn, for its life.
//
// Thread safety: CpuSet is a value; spawnedOn() and Pinned change the
// calling thread's own affinity only. Failure: a CPU the kernel refuses
// leaves the thread where it was (the figures then say less, nothing fails).
#include <sched.h>

#include <cstddef>
#include <utility>
#include <vector>

namespace platform::testing {

class CpuSet {
public:
    CpuSet() { CPU_ZERO(&set_); }
    static CpuSet ofThisThread() {
        CpuSet cpus;
        if (::sched_getaffinity(0, sizeof cpus.set_, &cpus.set_) != 0) CPU_ZERO(&cpus.set_);
        return cpus;
    }
    void add(int cpu) { CPU_SET(cpu, &set_); }
    bool empty() const { return CPU_COUNT(&set_) == 0; }
    std::vector<int> cpus() const {
        std::vector<int> list;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &set_)) list.push_back(cpu);
        return list;
    }
    // Moves the calling thread (not its process) onto these CPUs.
    void pinThisThread() const {
        if (!empty()) ::sched_setaffinity(0, sizeof set_, &set_);
    }

private:
    cpu_set_t set_;
};

// Hands out the CPUs of a set, in order, a few at a time.
class CpuDealer {
public:
    explicit CpuDealer(const CpuSet& from) : cpus_(from.cpus()) {}
    CpuSet take(int count) {
        CpuSet taken;
        for (int i = 0; i < count && !cpus_.empty(); ++i) taken.add(cpus_[next_++ % cpus_.size()]);
        return taken;
    }
    // Whatever has not been handed out yet; empty once every CPU was.
    CpuSet rest() const {
        CpuSet left;
        for (std::size_t i = next_; i < cpus_.size(); ++i) left.add(cpus_[i]);
        return left;
    }

private:
    std::vector<int> cpus_;
    std::size_t next_ = 0;
};

// The calling thread on `cpus` while it lives, back where it was after.
class Pinned {
public:
    explicit Pinned(const CpuSet& cpus) : before_(CpuSet::ofThisThread()) { cpus.pinThisThread(); }
    ~Pinned() { before_.pinThisThread(); }
    Pinned(const Pinned&) = delete;
    Pinned& operator=(const Pinned&) = delete;

private:
    CpuSet before_;
};

// Runs `start` (which starts a process) with the calling thread on `cpus`:
// the process inherits them.
template <class Start>
decltype(auto) spawnedOn(const CpuSet& cpus, Start&& start) {
    const Pinned pinned(cpus);
    return std::forward<Start>(start)();
}

}  // namespace platform::testing
