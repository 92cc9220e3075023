#include "platform/SocketHolders.h"

#include <fcntl.h>
#include <linux/bpf.h>
#include <linux/btf.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace platform {
namespace {

long bpf(int command, bpf_attr& attributes) { return ::syscall(SYS_bpf, command, &attributes, sizeof attributes); }

// The kernel's description of its own types, mapped where the kernel
// lets its file be mapped (no copy of its megabytes), else read whole into
// a buffer of the size the file reports.
class TypeBytes {
public:
    static std::optional<TypeBytes> open(const char* path, std::size_t limit) {
        UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
        if (!fd) return std::nullopt;
        struct stat info {};
        if (::fstat(fd.get(), &info) != 0 || info.st_size < 0 || static_cast<std::size_t>(info.st_size) > limit)
            return std::nullopt;
        TypeBytes bytes;
        const auto size = static_cast<std::size_t>(info.st_size);
        if (size > 0) {
            void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
            if (mapped != MAP_FAILED) {
                bytes.mapped_ = static_cast<const char*>(mapped);
                bytes.size_ = size;
                return bytes;
            }
        }
        // One byte more than reported, to see a file that is longer.
        bytes.read_.resize(std::max<std::size_t>(size, 65536) + 1);
        std::size_t filled = 0;
        for (;;) {
            if (filled == bytes.read_.size()) {
                if (bytes.read_.size() > limit) return std::nullopt;
                bytes.read_.resize(bytes.read_.size() * 2);
            }
            ssize_t count = ::read(fd.get(), bytes.read_.data() + filled, bytes.read_.size() - filled);
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) return std::nullopt;
            if (count == 0) break;
            filled += static_cast<std::size_t>(count);
        }
        if (filled > limit) return std::nullopt;
        bytes.read_.resize(filled);
        bytes.size_ = filled;
        return bytes;
    }

    TypeBytes(TypeBytes&& other) noexcept
        : mapped_(std::exchange(other.mapped_, nullptr)), size_(other.size_), read_(std::move(other.read_)) {}
    TypeBytes& operator=(TypeBytes&&) = delete;
    ~TypeBytes() {
        if (mapped_ != nullptr) ::munmap(const_cast<char*>(mapped_), size_);
    }

    const char* data() const { return mapped_ != nullptr ? mapped_ : read_.data(); }
    std::size_t size() const { return size_; }

private:
    TypeBytes() = default;
    const char* mapped_ = nullptr;
    std::size_t size_ = 0;
    std::vector<char> read_;
};

// The kernel's description of its own types: just enough to find a struct
// by name and the byte offset of a member, also one inside an unnamed
// struct or union.
class KernelTypes {
public:
    explicit KernelTypes(TypeBytes bytes) : bytes_(std::move(bytes)) {
        if (bytes_.size() < sizeof(btf_header)) return;
        std::memcpy(&header_, bytes_.data(), sizeof header_);
        if (header_.magic != BTF_MAGIC || header_.hdr_len < sizeof header_) return;
        const std::size_t types = std::size_t(header_.hdr_len) + header_.type_off;
        const std::size_t strings = std::size_t(header_.hdr_len) + header_.str_off;
        if (types + header_.type_len > bytes_.size() || strings + header_.str_len > bytes_.size()) return;
        types_ = bytes_.data() + types;
        strings_ = std::string_view(bytes_.data() + strings, header_.str_len);
        offsets_.push_back(0);  // type ids start at 1
        for (std::size_t at = 0; at + sizeof(btf_type) <= header_.type_len;) {
            offsets_.push_back(static_cast<std::uint32_t>(at));
            at += sizeOf(at);
        }
    }

    int find(int kind, std::string_view name) const {
        for (std::size_t id = 1; id < offsets_.size(); ++id) {
            const btf_type type = at(static_cast<int>(id));
            if (int(BTF_INFO_KIND(type.info)) == kind && nameOf(type.name_off) == name) return static_cast<int>(id);
        }
        return -1;
    }

    long memberOffset(int id, std::string_view name) const {
        if (id <= 0 || static_cast<std::size_t>(id) >= offsets_.size()) return -1;
        const btf_type type = at(id);
        const int kind = BTF_INFO_KIND(type.info);
        if (kind != BTF_KIND_STRUCT && kind != BTF_KIND_UNION) return -1;
        const char* members = types_ + offsets_[id] + sizeof(btf_type);
        for (unsigned i = 0; i < BTF_INFO_VLEN(type.info); ++i) {
            btf_member member{};
            std::memcpy(&member, members + i * sizeof member, sizeof member);
            const std::uint32_t bits = BTF_INFO_KFLAG(type.info) ? BTF_MEMBER_BIT_OFFSET(member.offset) : member.offset;
            if (bits % 8 != 0) continue;
            if (member.name_off != 0) {
                if (nameOf(member.name_off) == name) return bits / 8;
                continue;
            }
            long inner = memberOffset(resolved(static_cast<int>(member.type)), name);
            if (inner >= 0) return bits / 8 + inner;
        }
        return -1;
    }

private:
    btf_type at(int id) const {
        btf_type type{};
        std::memcpy(&type, types_ + offsets_[id], sizeof type);
        return type;
    }

    std::size_t sizeOf(std::size_t offset) const {
        btf_type type{};
        std::memcpy(&type, types_ + offset, sizeof type);
        const std::size_t vlen = BTF_INFO_VLEN(type.info);
        std::size_t extra = 0;
        switch (BTF_INFO_KIND(type.info)) {
            case BTF_KIND_INT:
                extra = 4;
                break;
            case BTF_KIND_ARRAY:
                extra = sizeof(btf_array);
                break;
            case BTF_KIND_STRUCT:
            case BTF_KIND_UNION:
                extra = vlen * sizeof(btf_member);
                break;
            case BTF_KIND_ENUM:
                extra = vlen * sizeof(btf_enum);
                break;
            case BTF_KIND_FUNC_PROTO:
                extra = vlen * sizeof(btf_param);
                break;
            case BTF_KIND_VAR:
                extra = 4;
                break;
            case BTF_KIND_DATASEC:
                extra = vlen * 12;
                break;
            case 17:
                extra = 4;
                break;  // a declaration tag
            case 19:
                extra = vlen * 12;
                break;  // a 64-bit enum
            default:
                break;
        }
        return sizeof(btf_type) + extra;
    }

    // Through typedefs and qualifiers to the type they name.
    int resolved(int id) const {
        for (int hops = 0; hops < 16 && id > 0 && static_cast<std::size_t>(id) < offsets_.size(); ++hops) {
            const btf_type type = at(id);
            const int kind = BTF_INFO_KIND(type.info);
            if (kind != BTF_KIND_TYPEDEF && kind != BTF_KIND_CONST && kind != BTF_KIND_VOLATILE &&
                kind != BTF_KIND_RESTRICT)
                return id;
            id = static_cast<int>(type.type);
        }
        return -1;
    }

    std::string_view nameOf(std::uint32_t offset) const {
        if (offset >= strings_.size()) return {};
        auto rest = strings_.substr(offset);
        return rest.substr(0, rest.find('\0'));
    }

    TypeBytes bytes_;
    btf_header header_{};
    const char* types_ = nullptr;
    std::string_view strings_;
    std::vector<std::uint32_t> offsets_;
};

// One record of the program's output. The last, written when the kernel
// ends the walk, has `last` set and nothing else: a read that brings it has
// brought the whole walk, so no read is made just to see its end.
struct Record {
    std::uint64_t count;
    std::uint32_t tgid;
    std::uint32_t tableUsers;
    std::uint32_t fd;
    std::uint32_t last;
};
static_assert(sizeof(Record) == 24);

class Assembler {
public:
    void op(std::uint8_t code, std::uint8_t dst, std::uint8_t src, long offset, std::int32_t imm) {
        bpf_insn insn{};
        insn.code = code;
        insn.dst_reg = dst & 0xf;
        insn.src_reg = src & 0xf;
        insn.off = static_cast<std::int16_t>(offset);
        insn.imm = imm;
        if (offset < -32768 || offset > 32767) fits_ = false;
        code_.push_back(insn);
    }
    void load(int size, std::uint8_t dst, std::uint8_t src, long offset) {
        op(BPF_LDX | BPF_MEM | size, dst, src, offset, 0);
    }
    void store(int size, std::uint8_t dst, long offset, std::uint8_t src) {
        op(BPF_STX | BPF_MEM | size, dst, src, offset, 0);
    }
    void move(std::uint8_t dst, std::uint8_t src) { op(BPF_ALU64 | BPF_MOV | BPF_X, dst, src, 0, 0); }
    void moveImmediate(std::uint8_t dst, std::int32_t value) { op(BPF_ALU64 | BPF_MOV | BPF_K, dst, 0, 0, value); }
    void add(std::uint8_t dst, std::int32_t value) { op(BPF_ALU64 | BPF_ADD | BPF_K, dst, 0, 0, value); }
    void call(std::int32_t helper) { op(BPF_JMP | BPF_CALL, 0, 0, 0, helper); }
    void loadMap(std::uint8_t dst, int mapFd) {
        op(BPF_LD | BPF_IMM | BPF_DW, dst, BPF_PSEUDO_MAP_FD, 0, mapFd);
        op(0, 0, 0, 0, 0);
    }
    // Jumps to the common exit, patched by finish().
    void exitIfZero(std::uint8_t reg) { jumpToExit(BPF_JMP | BPF_JEQ | BPF_K, reg, 0); }
    void exitIfDifferent(std::uint8_t a, std::uint8_t b) { jumpToExit(BPF_JMP | BPF_JNE | BPF_X, a, b); }
    // A jump past what follows when `reg` is not zero, to where land() is
    // called.
    std::size_t skipUnlessZero(std::uint8_t reg) {
        const std::size_t at = code_.size();
        op(BPF_JMP | BPF_JNE | BPF_K, reg, 0, 0, 0);
        return at;
    }
    void land(std::size_t at) {
        const std::size_t distance = code_.size() - at - 1;
        if (distance > 32767) fits_ = false;
        code_[at].off = static_cast<std::int16_t>(distance);
    }
    std::optional<std::vector<bpf_insn>> finish() {
        const std::size_t exit = code_.size();
        moveImmediate(BPF_REG_0, 0);
        op(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
        for (std::size_t at : exits_) code_[at].off = static_cast<std::int16_t>(exit - at - 1);
        if (!fits_) return std::nullopt;
        return code_;
    }

private:
    void jumpToExit(std::uint8_t code, std::uint8_t dst, std::uint8_t src) {
        exits_.push_back(code_.size());
        op(code, dst, src, 0, 0);
    }
    std::vector<bpf_insn> code_;
    std::vector<std::size_t> exits_;
    bool fits_ = true;
};

// Whether loadInBackground began a load, and whether the load has ended.
std::atomic<bool> loadingInBackground{false};
std::atomic<bool> loadEnded{false};
std::once_flag backgroundLoad;

std::uint64_t inodeOf(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 ? static_cast<std::uint64_t>(info.st_ino) : 0;
}

}  // namespace

SocketHolders& SocketHolders::shared() {
    // Never destroyed: a load on its own thread may still run while the
    // process exits.
    static SocketHolders* holders = new SocketHolders;
    return *holders;
}

void SocketHolders::loadInBackground(std::function<void()> first) {
    std::call_once(backgroundLoad, [&] {
        loadingInBackground.store(true);
        try {
            std::thread([first = std::move(first)] {
                if (first) first();
                shared();
            }).detach();
        } catch (const std::system_error&) {
            // No thread: the first caller loads it.
            loadingInBackground.store(false);
        }
    });
}

SocketHolders* SocketHolders::unlessLoading() {
    if (loadingInBackground.load() && !loadEnded.load()) return nullptr;
    return &shared();
}

SocketHolders* SocketHolders::ifLoaded() {
    if (loadEnded.load()) return &shared();
    loadInBackground();
    return loadEnded.load() ? &shared() : nullptr;
}

SocketHolders::SocketHolders() {
    available_ = load() && calibrate();
    if (!available_) {
        allTasks_.reset();
        program_.reset();
        target_.reset();
    }
    loadEnded.store(true);
}

bool SocketHolders::load() {
    auto bytes = TypeBytes::open("/sys/kernel/btf/vmlinux", 256 * 1024 * 1024);
    if (!bytes) return false;
    KernelTypes types(std::move(*bytes));
    const int iterator = types.find(BTF_KIND_FUNC, "bpf_iter_task_file");
    const int context = types.find(BTF_KIND_STRUCT, "bpf_iter__task_file");
    const int meta = types.find(BTF_KIND_STRUCT, "bpf_iter_meta");
    const int file = types.find(BTF_KIND_STRUCT, "file");
    const int inode = types.find(BTF_KIND_STRUCT, "inode");
    const int task = types.find(BTF_KIND_STRUCT, "task_struct");
    const int files = types.find(BTF_KIND_STRUCT, "files_struct");
    if (iterator < 0) return false;
    const long contextMeta = types.memberOffset(context, "meta");
    const long contextTask = types.memberOffset(context, "task");
    const long contextFile = types.memberOffset(context, "file");
    const long contextFd = types.memberOffset(context, "fd");
    const long metaSeq = types.memberOffset(meta, "seq");
    const long fileInode = types.memberOffset(file, "f_inode");
    // Older kernels count a file's references in f_count; newer ones keep
    // them, biased, in f_ref. calibrate() finds what one reference reads.
    long fileCount = types.memberOffset(file, "f_count");
    if (fileCount < 0) fileCount = types.memberOffset(file, "f_ref");
    const long inodeNumber = types.memberOffset(inode, "i_ino");
    const long taskTgid = types.memberOffset(task, "tgid");
    const long taskFiles = types.memberOffset(task, "files");
    const long filesCount = types.memberOffset(files, "count");
    for (long offset : {contextMeta, contextTask, contextFile, contextFd, metaSeq, fileInode, fileCount, inodeNumber,
                        taskTgid, taskFiles, filesCount}) {
        if (offset < 0) return false;
    }

    // One slot for each thread that walks, under its thread id: walks of
    // several threads run side by side, and none reads another's target.
    bpf_attr attributes{};
    attributes.map_type = BPF_MAP_TYPE_HASH;
    attributes.key_size = sizeof(std::uint32_t);
    attributes.value_size = sizeof(std::uint64_t);
    attributes.max_entries = walkingThreads;
    attributes.map_flags = 0;
    target_.reset(static_cast<int>(bpf(BPF_MAP_CREATE, attributes)));
    if (!target_) return false;
    ::fcntl(target_.get(), F_SETFD, FD_CLOEXEC);

    // For each descriptor: if its file's inode is the target, write the
    // file's count, the holder's thread-group id, its table's users and the
    // descriptor's number.
    Assembler code;
    constexpr std::uint8_t r0 = BPF_REG_0, r1 = BPF_REG_1, r2 = BPF_REG_2, r3 = BPF_REG_3, context_ = BPF_REG_6,
                           fileRegister = BPF_REG_7, taskRegister = BPF_REG_8, number = BPF_REG_9, frame = BPF_REG_10;
    // Writes the record built in the frame's last 24 bytes to the walk's output.
    const auto writeRecord = [&] {
        code.load(BPF_DW, r1, context_, contextMeta);
        code.load(BPF_DW, r1, r1, metaSeq);
        code.move(r2, frame);
        code.add(r2, -24);
        code.moveImmediate(r3, sizeof(Record));
        code.call(BPF_FUNC_seq_write);
    };
    code.move(context_, r1);
    code.load(BPF_DW, fileRegister, context_, contextFile);
    // No file: the kernel runs the program once more when the walk has
    // ended (never when a read only stops because its buffer is full), and
    // it writes the last record then.
    const std::size_t notEnded = code.skipUnlessZero(fileRegister);
    code.op(BPF_ST | BPF_MEM | BPF_DW, frame, 0, -24, 0);
    code.op(BPF_ST | BPF_MEM | BPF_DW, frame, 0, -16, 0);
    code.op(BPF_ST | BPF_MEM | BPF_W, frame, 0, -8, 0);
    code.op(BPF_ST | BPF_MEM | BPF_W, frame, 0, -4, 1);
    writeRecord();
    code.moveImmediate(r0, 0);
    code.op(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
    code.land(notEnded);
    code.load(BPF_DW, r1, fileRegister, fileInode);
    code.exitIfZero(r1);
    code.load(BPF_DW, number, r1, inodeNumber);
    // The walk runs in the read of the thread that walks: its thread id
    // (the low half) names its slot.
    code.call(BPF_FUNC_get_current_pid_tgid);
    code.store(BPF_W, frame, -4, r0);
    code.loadMap(r1, target_.get());
    code.move(r2, frame);
    code.add(r2, -4);
    code.call(BPF_FUNC_map_lookup_elem);
    code.exitIfZero(r0);
    code.load(BPF_DW, r1, r0, 0);
    code.exitIfDifferent(r1, number);
    code.load(BPF_DW, r1, fileRegister, fileCount);
    code.store(BPF_DW, frame, -24, r1);
    code.load(BPF_W, r1, context_, contextFd);
    code.store(BPF_W, frame, -8, r1);
    code.op(BPF_ST | BPF_MEM | BPF_W, frame, 0, -4, 0);
    code.load(BPF_DW, taskRegister, context_, contextTask);
    code.exitIfZero(taskRegister);
    code.load(BPF_W, r1, taskRegister, taskTgid);
    code.store(BPF_W, frame, -16, r1);
    code.load(BPF_DW, r1, taskRegister, taskFiles);
    code.exitIfZero(r1);
    code.load(BPF_W, r1, r1, filesCount);
    code.store(BPF_W, frame, -12, r1);
    writeRecord();
    auto program = code.finish();
    if (!program) return false;

    // The kernel lets only GPL-compatible programs write to an iterator.
    static const char license[] = "Dual BSD/GPL";
    attributes = {};
    attributes.prog_type = BPF_PROG_TYPE_TRACING;
    attributes.expected_attach_type = BPF_TRACE_ITER;
    attributes.attach_btf_id = static_cast<std::uint32_t>(iterator);
    attributes.insns = reinterpret_cast<std::uintptr_t>(program->data());
    attributes.insn_cnt = static_cast<std::uint32_t>(program->size());
    attributes.license = reinterpret_cast<std::uintptr_t>(license);
    attributes.prog_flags = 0;
    program_.reset(static_cast<int>(bpf(BPF_PROG_LOAD, attributes)));
    if (!program_) return false;
    ::fcntl(program_.get(), F_SETFD, FD_CLOEXEC);

    attributes = {};
    attributes.link_create.prog_fd = static_cast<std::uint32_t>(program_.get());
    attributes.link_create.attach_type = BPF_TRACE_ITER;
    allTasks_.reset(static_cast<int>(bpf(BPF_LINK_CREATE, attributes)));
    if (!allTasks_) return false;
    ::fcntl(allTasks_.get(), F_SETFD, FD_CLOEXEC);
    return true;
}

bool SocketHolders::calibrate() {
    // A fork anywhere in this process copies every descriptor into the child
    // until the child closes them (a tool's reaper does so at once), so a
    // sample taken meanwhile sees the pair twice, or its count one too high
    // while the child is not yet in the task list. Such a sample is taken
    // again; of two good ones the lower count is kept, since a copy can only
    // raise it. A base one too high would make every later walk refuse
    // itself, and the checks would walk /proc for the process's life.
    constexpr int attempts = 8;
    std::optional<std::uint64_t> lowest;
    int good = 0;
    for (int attempt = 0; attempt < attempts && good < 2; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto one = oneReference();
        if (!one) continue;
        lowest = lowest ? std::min(*lowest, *one) : *one;
        ++good;
    }
    if (!lowest) return false;
    countBase_ = *lowest - 1;
    calibrated_ = true;
    return true;
}

std::optional<std::uint64_t> SocketHolders::oneReference() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return std::nullopt;
    UniqueFd first(pair[0]), second(pair[1]);
    const std::uint64_t inode = inodeOf(second.get());
    const pid_t self = ::getpid();
    // This process's own table only: a walk of every task costs as much as
    // the machine has tasks and descriptors.
    const UniqueFd own = linkOne(self);
    if (!own) return std::nullopt;
    auto seen = walk(own.get(), inode);
    if (!seen || seen->size() != 1 || (*seen)[0].process != self) return std::nullopt;
    // The raw count of a file held by one descriptor: the kernel's encoding
    // of one reference, plus the walk's own.
    const std::uint64_t one = (*seen)[0].references;
    if (one == 0) return std::nullopt;
    UniqueFd copy(::fcntl(second.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy) return std::nullopt;
    auto twice = walk(own.get(), inode);
    if (!twice || twice->size() != 2) return std::nullopt;
    for (const auto& descriptor : *twice) {
        if (descriptor.process != self || descriptor.references != one + 1) return std::nullopt;
    }
    return one;
}

std::optional<std::vector<SocketHolders::Descriptor>> SocketHolders::walk(int link, std::uint64_t inode) {
    // The kernel's id of this thread, as the program reads it: the walk
    // reads in this process's pid namespace, which calibrate() found to be
    // the kernel's own.
    const auto key = static_cast<std::uint32_t>(::gettid());
    bpf_attr attributes{};
    attributes.map_fd = static_cast<std::uint32_t>(target_.get());
    attributes.key = reinterpret_cast<std::uintptr_t>(&key);
    attributes.value = reinterpret_cast<std::uintptr_t>(&inode);
    attributes.flags = BPF_ANY;
    // More threads walking at once than slots: this one walks no table.
    if (bpf(BPF_MAP_UPDATE_ELEM, attributes) != 0) return std::nullopt;
    struct Slot {
        int map;
        const std::uint32_t* key;
        ~Slot() {
            bpf_attr remove{};
            remove.map_fd = static_cast<std::uint32_t>(map);
            remove.key = reinterpret_cast<std::uintptr_t>(key);
            bpf(BPF_MAP_DELETE_ELEM, remove);
        }
    } slot{target_.get(), &key};
    attributes = {};
    attributes.iter_create.link_fd = static_cast<std::uint32_t>(link);
    UniqueFd iterator(static_cast<int>(bpf(BPF_ITER_CREATE, attributes)));
    if (!iterator) return std::nullopt;
    std::vector<char> bytes;
    char buffer[4096];
    // Whole records only: a read may end inside one.
    const auto ended = [&] {
        if (bytes.size() < sizeof(Record) || bytes.size() % sizeof(Record) != 0) return false;
        Record record{};
        std::memcpy(&record, bytes.data() + bytes.size() - sizeof record, sizeof record);
        return record.last != 0;
    };
    bool whole = false;
    // A read that failed may have left the kernel's end of a walk it broke
    // off behind it: after one, only a read that finds nothing ends the walk.
    bool trustLast = true;
    for (;;) {
        ssize_t count = ::read(iterator.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            trustLast = false;
            continue;
        }
        // EAGAIN: the kernel could not finish the walk; it is not whole.
        if (count < 0) return std::nullopt;
        if (count == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + count);
        if (bytes.size() > 64 * 1024 * 1024) return std::nullopt;
        if (trustLast && ended()) {
            whole = true;
            break;
        }
    }
    if (bytes.size() % sizeof(Record) != 0) return std::nullopt;
    // The last record ends the walk; without it (a kernel that does not
    // run the program at the end) the read that found nothing more did.
    if (whole) bytes.resize(bytes.size() - sizeof(Record));
    std::vector<Descriptor> found;
    for (std::size_t at = 0; at < bytes.size(); at += sizeof(Record)) {
        Record record{};
        std::memcpy(&record, bytes.data() + at, sizeof record);
        // An end before the last record: not a walk to trust.
        if (record.last != 0) return std::nullopt;
        // Until calibrated, the raw count; then the references but the walk's own.
        if (calibrated_ && record.count <= countBase_) return std::nullopt;
        found.push_back({static_cast<pid_t>(record.tgid), static_cast<int>(record.fd),
                         record.count - (calibrated_ ? countBase_ : 0), record.tableUsers});
    }
    return found;
}

UniqueFd SocketHolders::linkOne(pid_t pid) {
    bpf_iter_link_info process{};
    process.task.pid = static_cast<std::uint32_t>(pid);
    bpf_attr attributes{};
    attributes.link_create.prog_fd = static_cast<std::uint32_t>(program_.get());
    attributes.link_create.attach_type = BPF_TRACE_ITER;
    attributes.link_create.iter_info = reinterpret_cast<std::uintptr_t>(&process);
    attributes.link_create.iter_info_len = sizeof process;
    UniqueFd link(static_cast<int>(bpf(BPF_LINK_CREATE, attributes)));
    if (link) ::fcntl(link.get(), F_SETFD, FD_CLOEXEC);
    return link;
}

std::optional<std::vector<SocketHolders::Descriptor>> SocketHolders::everywhere(std::uint64_t inode) {
    if (!available_) return std::nullopt;
    return walk(allTasks_.get(), inode);
}

std::optional<std::vector<SocketHolders::Descriptor>> SocketHolders::inProcess(pid_t pid, std::uint64_t inode) {
    auto one = processWalk(pid);
    if (!one) return std::nullopt;
    return inProcess(*one, inode);
}

std::optional<SocketHolders::ProcessWalk> SocketHolders::processWalk(pid_t pid) {
    if (!available_ || pid <= 0) return std::nullopt;
    ProcessWalk walk;
    walk.pid_ = pid;
    walk.link_ = linkOne(pid);
    if (!walk.link_) return std::nullopt;
    return walk;
}

std::optional<std::vector<SocketHolders::Descriptor>> SocketHolders::inProcess(const ProcessWalk& one,
                                                                               std::uint64_t inode) {
    if (!available_ || !one.link_) return std::nullopt;
    return walk(one.link_.get(), inode);
}

}  // namespace platform
