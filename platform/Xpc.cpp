#include "platform/Xpc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <mutex>

#include "platform/AtomicFile.h"
#include "platform/FramedSocket.h"
#include "platform/PeerCredentials.h"
#include "platform/PeerIdentity.h"
#include "platform/SecurePath.h"
#include "platform/SystemRoot.h"
#include "platform/UUID.h"

namespace platform {
namespace {

constexpr std::size_t maximumBody = defaultMaximumFrame;

// How long a service keeps an answered connection open for the caller's
// next call, and how long a caller goes on using one: well inside the
// service's time, so that a call is never written on a connection that the
// service is closing as idle.
constexpr std::chrono::seconds serviceKeepsFor{30};
constexpr std::chrono::seconds callerReusesFor{10};

[[noreturn]] void fail(XpcFailure failure, const std::string& detail = {}) { throw XpcError(failure, detail); }

bool isBase64(std::string_view text) {
    if (text.size() % 4 != 0) return false;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        char c = text[i];
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!ok) return false;
    }
    return true;
}

bool unsignedAtMost(const nlohmann::json& value, std::uint64_t maximum) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= maximum;
    if (value.is_number_integer())
        return value.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(value.get<std::int64_t>()) <= maximum;
    return false;
}

bool conformsOne(const nlohmann::json& value, XpcType type) {
    switch (type) {
        case XpcType::uint8:
            return unsignedAtMost(value, 0xFF);
        case XpcType::uint16:
            return unsignedAtMost(value, 0xFFFF);
        case XpcType::uint32:
            return unsignedAtMost(value, 0xFFFFFFFF);
        case XpcType::data:
            return value.is_string() && isBase64(value.get_ref<const std::string&>());
        case XpcType::uint16Array:
            return value.is_array() &&
                   std::all_of(value.begin(), value.end(), [](const auto& v) { return unsignedAtMost(v, 0xFFFF); });
        case XpcType::uuid:
            return value.is_string() && UUID::fromString(value.get_ref<const std::string&>()).has_value();
        case XpcType::string:
            return value.is_string();
        case XpcType::optionalString:
            return value.is_null() || value.is_string();
        case XpcType::boolean:
            return value.is_boolean();
    }
    return false;
}

XpcFailure failureOf(FramedSocketFailure failure) {
    switch (failure) {
        case FramedSocketFailure::invalidMessage:
            return XpcFailure::invalidMessage;
        case FramedSocketFailure::unavailable:
            return XpcFailure::unavailable;
        case FramedSocketFailure::untrustedPeer:
            return XpcFailure::untrustedPeer;
        case FramedSocketFailure::tooLarge:
            return XpcFailure::tooLarge;
    }
    return XpcFailure::unavailable;
}

// An object with exactly these keys, or nothing.
std::optional<nlohmann::json> parseObject(const std::string& body, std::initializer_list<std::string_view> keys) {
    auto document = nlohmann::json::parse(body, nullptr, false);
    if (document.is_discarded() || !document.is_object() || document.size() != keys.size()) return std::nullopt;
    for (auto key : keys) {
        if (!document.contains(key)) return std::nullopt;
    }
    return document;
}

CodeRequirement requirementOf(const XpcPeerRule& rule) {
    auto requirement = CodeRequirement::parse(rule.requirement);
    if (!requirement) fail(XpcFailure::invalidMessage, "unknown requirement text");
    requirement->writesCode = rule.writesCode;
    return *requirement;
}

// Verified signatures of every XPC connection of this process: a service or
// a caller that calls often is hashed once a minute, not on every call;
// the rest of its check runs on every connection.
VerifiedPeers& verifiedPeers() {
    static VerifiedPeers peers;
    return peers;
}

// The other end's code signature and user, as the rule asks, on a look at
// it. `peer` receives the process that was checked.
// Nothing when allowed, else why not.
std::optional<std::string> peerRefusal(const ConnectedPeer& look, int fd, const CodeRequirement& requirement,
                                       std::optional<uid_t> uid, PeerProcess& peer) {
    // Nobody else may hold its end when the connection is proved, remembered
    // or not: the writer of what arrives only ever refuses, since a process
    // that held the end without writing could still read what is sent.
    auto verdict = verifiedPeers().verify(look, fd, requirement, *trustedTeamKeys(), &peer, SoleHolderCheck::always);
    if (!verdict.satisfied()) return std::string(toString(verdict.failure()));
    if (uid && peer.uid != *uid) return "runs as uid " + std::to_string(peer.uid);
    return std::nullopt;
}

std::optional<std::string> peerRefusal(int fd, const CodeRequirement& requirement, std::optional<uid_t> uid,
                                       PeerProcess& peer) {
    auto look = ConnectedPeer::look(fd);
    if (!look) return std::string(toString(SignatureFailure::peerUnknown));
    return peerRefusal(*look, fd, requirement, uid, peer);
}

}  // namespace

// The image a process runs at its proof: its memory, its start and its
// executable, held so that every later call can tell whether the process
// still runs that image. An exec gives a process new memory whatever it
// runs, the same signed file included, and the proved memory's map, opened
// before the proof, reads as nothing once no process uses that memory any
// more. The one way to keep it in use past an exec is a process that the
// proved one made to share it (clone with CLONE_VM), so the start of the
// image running now is compared too: its auxiliary vector (where the kernel
// put its program, its stack and its vdso, each placed afresh at every exec
// while address randomization is on) and its executable's identity (device,
// inode, size, modification and change times). The files are read relative
// to the proved process's /proc folder, so a pid given to another process
// reads as nothing.
class XpcProgramImage {
public:
    // Opened under `pid`: the caller ties it to its process by a check that
    // runs afterwards and ends with the process still running, and then
    // finds it unchanged, so that the image the check read is the one held.
    static std::optional<XpcProgramImage> open(pid_t pid) {
        XpcProgramImage image;
        const std::string folder = "/proc/" + std::to_string(pid);
        image.folder_.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!image.folder_.valid()) return std::nullopt;
        image.memory_.reset(::openat(image.folder_.get(), "maps", O_RDONLY | O_CLOEXEC));
        if (!image.memory_.valid()) return std::nullopt;
        auto start = startOf(image.folder_.get());
        if (!start) return std::nullopt;
        image.start_ = std::move(*start);
        return image;
    }

    // Whether the process still runs the image it ran when this was opened:
    // a read of one byte of the held map, the auxiliary vector and the
    // executable's status, a few microseconds in all.
    bool unchanged() const {
        char byte = 0;
        if (::pread(memory_.get(), &byte, 1, 0) != 1) return false;
        auto now = startOf(folder_.get());
        return now && *now == start_;
    }

private:
    struct Start {
        std::string auxiliary;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = 0;
        std::int64_t modified = 0;
        std::int64_t changed = 0;
        friend bool operator==(const Start&, const Start&) = default;
    };

    static std::optional<Start> startOf(int folder) {
        Start start;
        UniqueFd auxiliary(::openat(folder, "auxv", O_RDONLY | O_CLOEXEC));
        if (!auxiliary.valid()) return std::nullopt;
        char buffer[1024];
        for (;;) {
            const ssize_t got = ::read(auxiliary.get(), buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return std::nullopt;
            if (got == 0) break;
            start.auxiliary.append(buffer, static_cast<std::size_t>(got));
            // A vector is a few hundred bytes; more is no process's.
            if (start.auxiliary.size() > 16 * sizeof buffer) return std::nullopt;
        }
        if (start.auxiliary.empty()) return std::nullopt;
        struct stat executable {};
        if (::fstatat(folder, "exe", &executable, 0) != 0) return std::nullopt;
        start.device = executable.st_dev;
        start.inode = executable.st_ino;
        start.size = executable.st_size;
        start.modified = std::int64_t{executable.st_mtim.tv_sec} * 1'000'000'000 + executable.st_mtim.tv_nsec;
        start.changed = std::int64_t{executable.st_ctim.tv_sec} * 1'000'000'000 + executable.st_ctim.tv_nsec;
        return start;
    }

    UniqueFd folder_;
    UniqueFd memory_;
    Start start_;
};

namespace {

// Whether a kept connection is quiet: nothing waits to be read and the other
// end has not closed. Anything else is a connection to drop.
bool quiet(int fd) {
    pollfd ready{fd, POLLIN, 0};
    return ::poll(&ready, 1, 0) == 0;
}

// A root service seen from a user's process, which Linux does not let open
// a root process's executable: the peer's uid is 0 by the kernel's word,
// and the socket is the exact path asked for in a root-owned folder that
// only root can write, on a path of folders only root controls, so no one
// but root can have placed what answers there. That is what the helper's
// own clients check of the helper.
std::optional<std::string> rootServiceRefusal(int fd, const std::filesystem::path& socketPath, PeerProcess& peer) {
    // SO_PEERCRED alone: a user may not read the /proc entries of a root
    // process that a fuller identification needs.
    auto credentials = peerCredentials(fd);
    if (!credentials || credentials->pid <= 1) return std::string("the kernel reports no peer");
    if (credentials->uid != 0) return "runs as uid " + std::to_string(credentials->uid);
    const auto folder = socketPath.parent_path();
    PathRequirement rootFolder{PathType::directory, uid_t{0}, 07755, std::nullopt, {}};
    if (auto failure = checkSecurePath(folder, rootFolder))
        return "the socket's folder is " + std::string(toString(*failure));
    if (auto failure = checkAncestorFolder(folder, 0))
        return "a folder above the socket is " + std::string(toString(*failure));
    PathRequirement rootSocket{PathType::socket, uid_t{0}, 07777, std::nullopt, {}};
    if (auto failure = checkSecurePath(socketPath, rootSocket))
        return "the socket is " + std::string(toString(*failure));
    peer.pid = credentials->pid;
    peer.uid = credentials->uid;
    peer.gid = credentials->gid;
    return std::nullopt;
}

}  // namespace

const XpcMethod* XpcInterface::find(std::string_view selector) const {
    for (const auto& method : methods) {
        if (method.selector == selector) return &method;
    }
    return nullptr;
}

bool conforms(const nlohmann::json& values, const std::vector<XpcType>& types) {
    if (!values.is_array() || values.size() != types.size()) return false;
    for (std::size_t i = 0; i < types.size(); ++i) {
        if (!conformsOne(values[i], types[i])) return false;
    }
    return true;
}

XpcError::XpcError(XpcFailure failure, const std::string& detail)
    : std::runtime_error(detail.empty() ? "xpc call failed" : detail), failure_(failure) {}

std::filesystem::path xpcSocketPath(std::string_view service) {
    if (!isSigningIdentifier(service) || service.front() == '.')
        fail(XpcFailure::invalidMessage, "unusable service name");
    return systemPath("/var/run/xpc/" + std::string(service));
}

// ---- client ----

XpcClient::XpcClient(const XpcInterface& interface, std::filesystem::path socketPath, XpcPeerRule service,
                     std::chrono::milliseconds timeout)
    : interface_(interface),
      socketPath_(std::move(socketPath)),
      requirement_(requirementOf(service)),
      uid_(service.uid),
      timeout_(timeout),
      kept_(std::make_shared<Kept>()) {}

nlohmann::json XpcClient::call(std::string_view selector, const nlohmann::json& arguments) const {
    const XpcMethod* method = interface_.find(selector);
    if (method == nullptr) fail(XpcFailure::invalidMessage, "unknown selector");
    if (!conforms(arguments, method->arguments)) fail(XpcFailure::invalidMessage, "arguments outside the interface");
    nlohmann::json request = {{"selector", std::string(selector)}, {"arguments", arguments}};
    std::string body = request.dump();
    if (body.size() > maximumBody) fail(XpcFailure::tooLarge);

    // One deadline for the whole call: connect, check, request and reply.
    auto deadline = Deadline::after(timeout_);
    try {
        // A call made while another is in progress takes a connection of its
        // own rather than wait.
        // A child forked from this process is another writer to the
        // service: it drops its copy of the parent's connection (the
        // parent's stays) and makes one of its own.
        std::unique_lock keptLock(kept_->lock, std::try_to_lock);
        if (keptLock.owns_lock() && kept_->fd.valid() && kept_->owner != ::getpid()) kept_->fd.reset();
        if (keptLock.owns_lock() && kept_->fd.valid()) {
            if (auto answer = callOnKept(body, deadline)) return replyOf(*answer, *method);
        }
        UniqueFd fd = connectUnixSocket(socketPath_.native(), deadline);
        // Its reply counts only when the kernel also says the service wrote it.
        PeerProcess service;
        std::shared_ptr<XpcProgramImage> image;
        std::optional<std::string> refusal;
        if (uid_ == uid_t{0} && ::geteuid() != 0) {
            // Nothing of a root process's image is open to a user: what is
            // proved is only that root answers.
            refusal = rootServiceRefusal(fd.get(), socketPath_, service);
        } else {
            // The image is taken before the check, so that the check reads
            // the image that later replies are held to.
            auto credentials = peerCredentials(fd.get());
            auto opened = credentials ? XpcProgramImage::open(credentials->pid) : std::nullopt;
            if (!opened) fail(XpcFailure::untrustedPeer, "service not trusted: its program image cannot be read");
            image = std::make_shared<XpcProgramImage>(std::move(*opened));
            refusal = peerRefusal(fd.get(), requirement_, uid_, service);
            if (!refusal && service.pid != credentials->pid) refusal = "another process than the one that connected";
        }
        if (refusal) fail(XpcFailure::untrustedPeer, "service not trusted: " + *refusal);
        writeFrame(fd.get(), body, deadline);
        pid_t writer = 0;
        std::string answer = readFrame(fd.get(), deadline, maximumBody, &writer);
        // Only the checked service's own answer counts, never one from a
        // process that shares its socket or from another image it exec'd.
        if (writer != service.pid) fail(XpcFailure::untrustedPeer, "the reply came from another process");
        if (image && !image->unchanged()) fail(XpcFailure::untrustedPeer, "the service runs another program now");
        auto reply = replyOf(answer, *method);
        // Proved once, the connection serves the calls that follow, each
        // reply tied to the proved process by its writer and its handle.
        if (keptLock.owns_lock()) {
            UniqueFd process = peerPidfd(fd.get());
            if (process.valid() && stillRuns(process)) {
                kept_->fd = std::move(fd);
                kept_->owner = ::getpid();
                kept_->pid = service.pid;
                kept_->process = std::move(process);
                kept_->image = std::move(image);
                kept_->used = std::chrono::steady_clock::now();
            }
        }
        return reply;
    } catch (const FramedSocketError& error) {
        throw XpcError(failureOf(error.failure()), error.cause());
    }
}

nlohmann::json XpcClient::replyOf(const std::string& answer, const XpcMethod& method) const {
    auto reply = parseObject(answer, {"reply"});
    if (!reply || !conforms((*reply)["reply"], method.reply))
        fail(XpcFailure::invalidMessage, "reply outside the interface");
    return (*reply)["reply"];
}

std::optional<std::string> XpcClient::callOnKept(const std::string& body, const Deadline& deadline) const {
    Kept& kept = *kept_;
    // Idle too long (the service may be closing it), closed, or with
    // something unasked waiting: a fresh connection instead.
    if (std::chrono::steady_clock::now() - kept.used >= callerReusesFor || !quiet(kept.fd.get())) {
        kept.fd.reset();
        return std::nullopt;
    }
    try {
        writeFrame(kept.fd.get(), body, deadline);
    } catch (const FramedSocketError&) {
        // Nothing of the call was taken: the service had closed its end.
        kept.fd.reset();
        return std::nullopt;
    }
    pid_t writer = 0;
    std::string answer;
    try {
        answer = readFrame(kept.fd.get(), deadline, maximumBody, &writer, WritersRecorded::fromTheStart);
    } catch (...) {
        kept.fd.reset();
        throw;
    }
    // The proved service wrote it, and still runs, so its pid was nobody
    // else's when the reply was written, and it still runs the image that
    // was proved.
    if (writer != kept.pid || !stillRuns(kept.process)) {
        kept.fd.reset();
        fail(XpcFailure::untrustedPeer, "the reply came from another process");
    }
    if (kept.image && !kept.image->unchanged()) {
        kept.fd.reset();
        fail(XpcFailure::untrustedPeer, "the service runs another program now");
    }
    kept.used = std::chrono::steady_clock::now();
    return answer;
}

// ---- listener ----

struct XpcListener::State {
    // What a connection's first call proved, carried to its later calls.
    struct Proved {
        ConnectedPeer look;
        XpcProgramImage image;
    };

    const XpcInterface& interface;
    CodeRequirement requirement;
    std::optional<uid_t> uid;
    Handler handler;
    std::optional<FramedListener> listener;

    State(const XpcInterface& i, XpcPeerRule caller, Handler h)
        : interface(i), requirement(requirementOf(caller)), uid(caller.uid), handler(std::move(h)) {}

    std::optional<std::string> serve(const FramedRequest& call) {
        // The request must come from the process that is checked, and the
        // kernel says who wrote it; a process that merely shares the socket
        // is refused without a look at its request, and the connection with
        // it.
        if (call.writer != call.peer.pid) return std::nullopt;
        std::shared_ptr<Proved> proved;
        if (call.carried) {
            // Proved at its first call: the connecting process wrote this
            // one, and runs still, so no other process had its pid when the
            // kernel named the writer, and it runs the image that was
            // proved, so no exec put other code behind the pid.
            const auto& earlier = *static_cast<const Proved*>(call.carried.get());
            if (!earlier.look.stillRuns() || !earlier.image.unchanged()) return std::nullopt;
        } else {
            auto look = ConnectedPeer::look(call.fd, call.peer.uid);
            if (!look) return std::nullopt;
            // Taken before the check, so that the check reads the image that
            // later calls are held to; the check ends with the process still
            // running, which ties the image to it.
            auto image = XpcProgramImage::open(look->pid());
            if (!image) return std::nullopt;
            PeerProcess caller;
            if (peerRefusal(*look, call.fd, requirement, uid, caller) || caller.pid != call.writer) return std::nullopt;
            if (!image->unchanged()) return std::nullopt;
            proved = std::make_shared<Proved>(Proved{std::move(*look), std::move(*image)});
        }
        auto request = parseObject(call.body, {"selector", "arguments"});
        if (!request || !(*request)["selector"].is_string()) return std::nullopt;
        const XpcMethod* method = interface.find((*request)["selector"].get_ref<const std::string&>());
        if (method == nullptr || !conforms((*request)["arguments"], method->arguments)) return std::nullopt;
        nlohmann::json reply = handler(*method, (*request)["arguments"]);
        if (!conforms(reply, method->reply)) return std::nullopt;
        if (proved) call.carried = std::move(proved);
        return nlohmann::json{{"reply", reply}}.dump();
    }
};

XpcListener::XpcListener(const XpcInterface& interface, std::filesystem::path socketPath, XpcPeerRule caller,
                         Handler handler, std::chrono::milliseconds timeout)
    : state_(std::make_shared<State>(interface, caller, std::move(handler))) {
    createDirectories(socketPath.parent_path(), 0755);
    FramedListenerOptions options;
    options.path = std::move(socketPath);
    // A rule that names no user serves this process's own user only.
    options.peerUid = caller.uid.value_or(::geteuid());
    // Anyone may connect; every caller is then held to the peer rule.
    options.mode = 0666;
    options.frameTimeout = timeout;
    // In another pid namespace a caller may name any process of it as the
    // writer of its call: nobody there is served.
    options.admitPeer = [](int fd) -> std::optional<std::string> {
        if (peerInOwnNamespaces(fd)) return std::nullopt;
        return "not in this process's user and pid namespaces";
    };
    options.workers = 4;
    options.keptFor = serviceKeepsFor;
    try {
        state_->listener.emplace(std::move(options),
                                 [state = state_.get()](const FramedRequest& call) { return state->serve(call); });
    } catch (const FramedSocketError& error) {
        throw XpcError(failureOf(error.failure()), error.cause());
    }
}

XpcListener::~XpcListener() { stop(); }

void XpcListener::stop() {
    if (state_ && state_->listener) state_->listener->stop();
}

}  // namespace platform
