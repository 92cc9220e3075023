/*
 * Signs files and bundles with Ed25519 and checks such signatures. A signature file states kind,
 * identifier, team, size and SHA-256 digest; for a bundle, size and digest are those of a manifest
 * text built from its contents. A check goes from the cheap to the costly: statement and key
 * first, then the content. For running executables the result is remembered in this process and,
 * for root, in a folder shared between processes, and is used again while file identities and team
 * key still match. The digests, the remembered verifications and the key set are shared by all
 * threads, each under its own mutex.
 */
#include "platform/CodeSignature.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "platform/AtomicFile.h"
#include "platform/DevelopmentSettings.h"
#include "platform/UniqueFd.h"

namespace platform {
namespace {

// Part of the signed message, and compared exactly by CodeSignature::parse: another text here
// makes existing signature files malformed.
constexpr std::string_view signatureHeader = "velko-codesign 1";
// Part of the text whose digest a bundle's signature holds, so a change here makes existing bundle
// signatures fail as modified.
constexpr std::string_view manifestHeader = "velko-bundle-manifest 1\n";
constexpr std::size_t maximumSignatureFile = 4096;
constexpr std::size_t maximumKeysFile = 256 * 1024;
// Counted over the whole walk of one bundle, not per folder. A nested bundle that is verified in
// its own right starts again from zero, for entries as for depth.
constexpr std::size_t maximumBundleEntries = 200000;
constexpr int maximumBundleDepth = 32;
constexpr std::uint64_t maximumCodeSize = maximumSignedCodeSize;

using FileDescriptor = UniqueFd;

// The three deleters give OpenSSL objects to unique_ptr, so each early return or throw below frees
// what was made so far.
struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdContext = std::unique_ptr<EVP_MD_CTX, MdContextDeleter>;
using Bio = std::unique_ptr<BIO, BioDeleter>;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Lower-case hexadecimal only, exactly the expected length: the encoded forms
// this layer writes have one spelling, and it reads no other.
template <std::size_t N>
bool decodeHex(std::string_view text, std::array<std::uint8_t, N>& out) {
    // A 32-byte key needs exactly 64 characters. The pair "a3" becomes 10 * 16 + 3 = 163. On
    // failure out may be partly filled, and the callers then throw away the object that holds it.
    if (text.size() != N * 2) return false;
    for (std::size_t i = 0; i < N; ++i) {
        char high = text[2 * i];
        char low = text[2 * i + 1];
        // hexValue takes capitals too, so they are refused before it is asked.
        if ((high >= 'A' && high <= 'F') || (low >= 'A' && low <= 'F')) return false;
        int h = hexValue(high);
        int l = hexValue(low);
        if (h < 0 || l < 0) return false;
        out[i] = static_cast<std::uint8_t>(h * 16 + l);
    }
    return true;
}

// The lines are views into text, which must outlive them. A final newline adds no empty line, but
// an empty line in the middle is kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        if (end == std::string_view::npos) {
            lines.push_back(text);
            break;
        }
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Ed25519 does its own hashing and takes the message in one call, hence the null digest and no
// update step. A failure inside OpenSSL counts as a signature that does not verify.
bool verifyEd25519(const Ed25519PublicKey& publicKey, std::string_view message, const Ed25519Signature& signature) {
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
    if (!key) return false;
    MdContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Opens a regular file without following a final symbolic link.
FileDescriptor openRegular(const std::filesystem::path& path, bool followLink) {
    // O_NONBLOCK keeps the open from waiting on a FIFO with no writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one; both are then turned away by the type check on
    // the descriptor. Links are followed for code and key files that a caller names, not for
    // signature files or for entries of a bundle.
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (followLink ? 0 : O_NOFOLLOW);
    FileDescriptor fd(::open(path.c_str(), flags));
    if (!fd.valid()) return FileDescriptor();
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return FileDescriptor();
    if (!S_ISREG(info.st_mode)) {
        // fstat succeeded, so errno says nothing useful yet. Setting it lets readSmallFile report
        // such an entry as unreadable and not as missing.
        errno = EINVAL;
        return FileDescriptor();
    }
    return fd;
}

// sha256File reports failure by throwing; the checks answer with a verdict instead, so the
// exception ends here.
std::optional<Sha256Digest> hashDescriptor(int fd) {
    try {
        return sha256File(fd);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Reads a small file through a descriptor that is known to be a regular file.
std::optional<std::string> readSmall(int fd, std::size_t limit) {
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (count == 0) break;
        text.append(buffer, static_cast<std::size_t>(count));
        // Measured on the bytes read, not on the size fstat gives, so a file that grows during the
        // read is still bounded. With a limit of 4096, a file of 4096 bytes passes and one of 4097
        // is refused; the text can exceed the limit by at most one buffer before that.
        if (text.size() > limit) return std::nullopt;
    }
    return text;
}

std::optional<std::string> readSmallFile(const std::filesystem::path& path, std::size_t limit, bool* missing) {
    FileDescriptor fd = openRegular(path, false);
    if (!fd.valid()) {
        // errno is still that of openRegular and must be read before another call changes it. A
        // missing file or a missing folder on the way counts as missing, which checkStatement
        // turns into notSigned; a link at the name (ELOOP) or a denied open does not, and becomes
        // unreadable.
        if (missing != nullptr) *missing = (errno == ENOENT || errno == ENOTDIR);
        return std::nullopt;
    }
    return readSmall(fd.get(), limit);
}

// The manifest separates fields with tabs and entries with newlines. A name containing either
// could make two different trees produce the same text, so it fails the whole manifest.
bool safeName(const std::string& name) { return !name.empty() && name.find_first_of("\t\n\r") == std::string::npos; }

// A symbolic link at this name does not count, and neither does a failed lookup, whose status has
// another type than regular.
bool isRegularNoFollow(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::symlink_status(path, error).type() == std::filesystem::file_type::regular;
}

// The sealed list of a bundle's contents. Every entry is listed in byte order
// of its relative path: files by their SHA-256, symbolic links by their target
// text, nested bundles by the SHA-256 of their own signature file. The
// bundle's own _CodeSignature folder is left out.
struct Manifest {
    // Only text is sealed. The two lists collect the code inside the bundle that has a signature
    // of its own, for verifyCode to check afterwards when nested checks are asked for.
    std::string text{manifestHeader};
    std::vector<std::filesystem::path> nestedBundles;
    std::vector<std::filesystem::path> signedFiles;
    std::size_t entries = 0;
};

// Appends the entries of root / prefix to the manifest and calls itself for plain folders. One
// false ends the whole walk: a manifest that leaves out something it could not read would vouch
// for contents nobody looked at.
bool addFolder(const std::filesystem::path& root, const std::string& prefix, int depth, Manifest& manifest) {
    // The bundle itself is depth 0, so folders down to depth 32 are read and one at depth 33 is
    // refused.
    if (depth > maximumBundleDepth) return false;
    std::vector<std::string> names;
    std::error_code error;
    std::filesystem::directory_iterator it(root / prefix, error), end;
    if (error) return false;
    for (; it != end; it.increment(error)) {
        if (error) return false;
        names.push_back(it->path().filename().string());
        // Checked while the names are being read, so an enormous folder is given up before its
        // names fill memory.
        if (++manifest.entries > maximumBundleEntries) return false;
    }
    if (error) return false;
    // A file system lists names in no fixed order; without the sort, equal bundles could get
    // different digests. The order holds per folder: with a folder a and a file a-b, the entry a/x
    // comes before a-b, although '-' sorts before '/'. Sorting whole paths instead would change
    // the digests of such bundles.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        if (!safeName(name)) return false;
        std::string relative = prefix.empty() ? name : prefix + "/" + name;
        // The signature lies in this folder and cannot contain a digest of itself. Only the folder
        // at the top is skipped; one of the same name further down is treated like any other.
        if (prefix.empty() && name == "_CodeSignature") continue;
        std::filesystem::path full = root / relative;
        auto status = std::filesystem::symlink_status(full, error);
        if (error) return false;
        switch (status.type()) {
            case std::filesystem::file_type::symlink: {
                auto target = std::filesystem::read_symlink(full, error);
                // The link is recorded, not followed, so a link to nowhere is accepted and a link
                // to a folder outside the bundle pulls nothing in.
                if (error || !safeName(target.string())) return false;
                manifest.text += "link\t" + relative + "\t" + target.string() + "\n";
                break;
            }
            case std::filesystem::file_type::directory: {
                auto nestedSignature = signatureFileFor(full, CodeKind::bundle);
                // A folder counts as a nested bundle only if it holds a regular signature file.
                // Its contents are then not listed here: the digest of its signature file fixes
                // which signature it must carry, and that signature fixes the contents when
                // verifyCode checks the nested bundle.
                if (isRegularNoFollow(nestedSignature)) {
                    auto signature = readSmallFile(nestedSignature, maximumSignatureFile, nullptr);
                    if (!signature) return false;
                    manifest.text += "nested\t" + relative + "\t" + sha256Hex(*signature) + "\n";
                    manifest.nestedBundles.push_back(full);
                } else if (!addFolder(root, relative, depth + 1, manifest)) {
                    return false;
                }
                break;
            }
            case std::filesystem::file_type::regular: {
                // Opened without following links, so an entry exchanged for a link after the
                // status was read makes the walk fail.
                FileDescriptor fd = openRegular(full, false);
                if (!fd.valid()) return false;
                auto digest = hashDescriptor(fd.get());
                if (!digest) return false;
                manifest.text += "file\t" + relative + "\t" + toHex(*digest) + "\n";
                // The .sig file is itself an entry with a digest of its own, so signing a file
                // again changes the manifest of the bundle around it.
                if (isRegularNoFollow(signatureFileFor(full, CodeKind::file))) manifest.signedFiles.push_back(full);
                break;
            }
            default:
                // Devices, sockets and pipes have no place in a bundle.
                return false;
        }
    }
    return true;
}

std::optional<Manifest> bundleManifest(const std::filesystem::path& bundle) {
    Manifest manifest;
    if (!addFolder(bundle, "", 0, manifest)) return std::nullopt;
    return manifest;
}

// Follows links: a link to a bundle is a bundle here. Anything that is neither a regular file nor
// a folder, or cannot be looked up, gives no kind.
std::optional<CodeKind> kindOf(const std::filesystem::path& code) {
    std::error_code error;
    auto status = std::filesystem::status(code, error);
    if (error) return std::nullopt;
    if (status.type() == std::filesystem::file_type::regular) return CodeKind::file;
    if (status.type() == std::filesystem::file_type::directory) return CodeKind::bundle;
    return std::nullopt;
}

// The signature checks that need no hashing: known form, known team key,
// valid Ed25519 signature, and the requirement.
SignatureVerdict checkStatement(const std::filesystem::path& signatureFile, CodeKind kind,
                                const CodeRequirement* requirement, const TeamKeys& keys) {
    bool missing = false;
    auto text = readSmallFile(signatureFile, maximumSignatureFile, &missing);
    if (!text) return SignatureVerdict::refuse(missing ? SignatureFailure::notSigned : SignatureFailure::unreadable);
    auto signature = CodeSignature::parse(*text);
    // The kind is compared with what was found on disk, so a bundle's statement cannot be used for
    // a file whose bytes happen to equal the manifest text.
    if (!signature || signature->kind != kind) return SignatureVerdict::refuse(SignatureFailure::malformedSignature);
    // The team is still only a claim at this point; it merely selects the key. The signature check
    // below proves that this team's key signed it.
    const Ed25519PublicKey* key = keys.find(signature->team);
    if (key == nullptr) return SignatureVerdict::refuse(SignatureFailure::unknownTeam);
    if (!verifyEd25519(*key, signature->signedMessage(), signature->signature)) {
        return SignatureVerdict::refuse(SignatureFailure::badSignature);
    }
    // Asked after the signature, when identifier and team are proven. A null requirement accepts
    // any identifier of any team in keys.
    if (requirement != nullptr && !requirement->allows(signature->identifier, signature->team)) {
        return SignatureVerdict::refuse(SignatureFailure::requirementNotMet);
    }
    return SignatureVerdict::accept(std::move(*signature));
}

// Digests of files already hashed, by everything that changes when the file
// does: a write moves the modification and change times, a replacement the
// inode. Bounded; emptied when full.
struct DigestKey {
    std::uint64_t device, inode, size;
    std::int64_t mtimeSeconds, mtimeNanoseconds, ctimeSeconds, ctimeNanoseconds;
    friend auto operator<=>(const DigestKey&, const DigestKey&) = default;
};
// The 65th file empties the cache instead of pushing out one entry; the cost is that files still
// in use are hashed once more.
constexpr std::size_t digestCacheLimit = 64;

// Function-local, so checks that run during static initialisation find it built.
struct DigestCache {
    std::mutex lock;
    std::map<DigestKey, Sha256Digest> entries;
};
DigestCache& digests() {
    static DigestCache cache;
    return cache;
}

// The field order is that of DigestKey, because the values are given by position.
DigestKey digestKeyOf(const struct stat& info) {
    return {static_cast<std::uint64_t>(info.st_dev),
            static_cast<std::uint64_t>(info.st_ino),
            static_cast<std::uint64_t>(info.st_size),
            static_cast<std::int64_t>(info.st_mtim.tv_sec),
            info.st_mtim.tv_nsec,
            static_cast<std::int64_t>(info.st_ctim.tv_sec),
            info.st_ctim.tv_nsec};
}

// Holds the open file to its signature: the size the signature names first
// (a file too large to be ours, or of another size, is refused unread), then
// the digest, hashed from the descriptor or remembered for that same file.
SignatureVerdict sealedContent(int fd, const CodeSignature& signature) {
    struct stat before {};
    if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode))
        return SignatureVerdict::refuse(SignatureFailure::unreadable);
    auto size = static_cast<std::uint64_t>(before.st_size);
    if (size > maximumCodeSize) return SignatureVerdict::refuse(SignatureFailure::tooLarge);
    // Comparing sizes costs nothing: a file of 1001 bytes whose signature says 1000 is refused
    // without reading one of them.
    if (size != signature.size) return SignatureVerdict::refuse(SignatureFailure::modified);
    auto key = digestKeyOf(before);
    std::optional<Sha256Digest> digest;
    auto& cache = digests();
    {
        // The lock covers the lookup and later the insert, not the hashing between them, so a
        // large file does not hold up other checks. Two threads may then hash the same file at
        // once and store the same result.
        std::lock_guard lock(cache.lock);
        if (auto it = cache.entries.find(key); it != cache.entries.end()) digest = it->second;
    }
    if (!digest) {
        // The descriptor belongs to the caller and may stand anywhere in the file; the digest must
        // cover it from the first byte.
        if (::lseek(fd, 0, SEEK_SET) != 0) return SignatureVerdict::refuse(SignatureFailure::unreadable);
        digest = hashDescriptor(fd);
        if (!digest) return SignatureVerdict::refuse(SignatureFailure::unreadable);
        struct stat after {};
        // Remembered only when the file did not change while it was read.
        if (::fstat(fd, &after) == 0 && digestKeyOf(after) == key) {
            std::lock_guard lock(cache.lock);
            if (cache.entries.size() >= digestCacheLimit) cache.entries.clear();
            cache.entries[key] = *digest;
        }
    }
    if (*digest != signature.digest) return SignatureVerdict::refuse(SignatureFailure::modified);
    return SignatureVerdict::accept(signature);
}

bool ownedByRoot(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && info.st_uid == 0;
}

// Guards trustSetting and trustLoaded. The flag tells "not loaded yet" from "loaded and found
// empty".
std::mutex trustMutex;
std::shared_ptr<const TeamKeys> trustSetting;
bool trustLoaded = false;

}  // namespace

// ---- open executables ----

SignatureVerdict verifyOpenExecutable(int fd, const std::filesystem::path& path, const CodeRequirement* requirement,
                                      const TeamKeys& keys) {
    struct stat opened {
    }, named{};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode))
        return SignatureVerdict::refuse(SignatureFailure::unreadable);
    // The signature file is found through the path, while the bytes come from the descriptor. Both
    // must be one file, by device and inode, or the signature of one would be held against the
    // content of another.
    if (::stat(path.c_str(), &named) != 0 || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
        return SignatureVerdict::refuse(SignatureFailure::modified);
    }
    // The statement comes first, so no file is hashed for a signature that is refused anyway.
    auto verdict = checkStatement(signatureFileFor(path, CodeKind::file), CodeKind::file, requirement, keys);
    if (!verdict.satisfied()) return verdict;
    return sealedContent(fd, *verdict.signature());
}

namespace {

// Verifications of running executables remembered per file, for every
// process that runs it: by the executable's identity and, beside it, its
// signature file's and the team key that verified it.
struct RememberedVerification {
    // The two identities are those read before the verification. The key is kept by value, so a
    // team that has since been given another key no longer matches in stillHolds.
    DigestKey executable{};
    DigestKey signatureFile{};
    CodeSignature signature;
    Ed25519PublicKey key{};
};
constexpr std::size_t rememberedVerificationLimit = 64;

struct RememberedVerifications {
    std::mutex lock;
    // By device and inode: one file has one entry.
    std::map<std::pair<std::uint64_t, std::uint64_t>, RememberedVerification> entries;
    // Counts the checks that no remembered result could answer, refused ones included. Guarded by
    // lock, like entries.
    std::uint64_t afresh = 0;
};
RememberedVerifications& rememberedVerifications() {
    static RememberedVerifications remembered;
    return remembered;
}

// A file only root can replace or rewrite: root's, writable by nobody else.
bool onlyRootWrites(const struct stat& info) {
    return S_ISREG(info.st_mode) && info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The requirement is applied to remembered and fresh signatures alike, and at each use, since a
// remembered entry does not record which requirement was asked.
SignatureVerdict allowedBy(const CodeRequirement& requirement, CodeSignature signature) {
    if (!requirement.allows(signature.identifier, signature.team))
        return SignatureVerdict::refuse(SignatureFailure::requirementNotMet);
    return SignatureVerdict::accept(std::move(signature));
}

std::pair<std::uint64_t, std::uint64_t> fileOf(const struct stat& info) {
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// The signature `entry` holds for the file `executable`, whose signature
// file is `signatureFile`, still under the team key that made it. Without a
// signature file, for a file that was replaced: its name went, which moved
// its change time, so its size and modification time stand for its bytes
// (only root may write it).
std::optional<CodeSignature> stillHolds(const RememberedVerification& entry, const struct stat& executable,
                                        const struct stat* signatureFile, const TeamKeys& keys) {
    const DigestKey now = digestKeyOf(executable);
    const DigestKey& then = entry.executable;
    // With a signature file, both identities must match in full, change times included. Without
    // one, device and inode are not compared here, because the entry was looked up by them.
    if (signatureFile != nullptr) {
        if (then != now || entry.signatureFile != digestKeyOf(*signatureFile)) return std::nullopt;
    } else if (then.size != now.size || then.mtimeSeconds != now.mtimeSeconds ||
               then.mtimeNanoseconds != now.mtimeNanoseconds) {
        return std::nullopt;
    }
    // The key is looked up again at each use: removing a team from keys or replacing its key ends
    // what was remembered under it.
    const Ed25519PublicKey* key = keys.find(entry.signature.team);
    if (key == nullptr || *key != entry.key) return std::nullopt;
    return entry.signature;
}

// ---- verifications shared by root's processes ----
//
// A new process of root (a root service's new client, a one-shot program
// of the helper) would otherwise hash and verify every executable it meets
// afresh. Root's processes share what they verified in a folder that only
// root may open (root's, closed to everyone else), a file per executable
// named by its device and inode, each root's and closed to everyone else:
// what one wrote, another trusts as its own memory, under the same rules
// (the file's identity and its signature file's read again at each use, the
// team key compared). Another user's process never reads it: it cannot, and
// what it could read it could not trust. Bounded: emptied past
// sharedVerificationLimit files.
constexpr std::size_t sharedVerificationLimit = 256;
// Leaves room for the three lines in front and for a signature statement, which is read from a
// file of at most 4096 bytes.
constexpr std::size_t maximumSharedVerification = 8192;

std::optional<std::filesystem::path> sharedVerificationFolder() {
    // Without root as effective user there is no folder, and openSharedVerifications, with all
    // that builds on it, quietly does nothing.
    if (::geteuid() != 0) return std::nullopt;
    if (releaseBuild) return std::filesystem::path(verifiedExecutablesFolder);
    auto folder = developmentSetting(DevelopmentSetting::verifiedExecutables);
    if (!folder || folder->empty() || folder->front() != '/') return std::nullopt;
    return std::filesystem::path(*folder);
}

// Any permission bit for group or others disqualifies, reading included: mode 0700 passes, 0750
// does not. The test is on the open descriptor's data, so it holds for what is then used.
bool onlyRootOpens(const struct stat& info, bool folder) {
    return (folder ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode)) && info.st_uid == 0 &&
           (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// The shared folder, open; made (root's alone) where `make` and missing.
UniqueFd openSharedVerifications(bool make) {
    const auto folder = sharedVerificationFolder();
    if (!folder) return UniqueFd();
    UniqueFd opened(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // If another process creates the folder between the open and the mkdir, mkdir fails and this
    // call gives no folder. That verification is then simply not shared.
    if (!opened && errno == ENOENT && make && ::mkdir(folder->c_str(), 0700) == 0)
        opened = UniqueFd(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    // Applied to a folder just made as well as to one found, so both must meet the same rule.
    if (!opened || ::fstat(opened.get(), &info) != 0 || !onlyRootOpens(info, true)) return UniqueFd();
    return opened;
}

// Device 2049 and inode 131 give "2049-131". No name begins with a dot, which keeps finished files
// apart from the partial ones in shareVerification.
std::string sharedName(const struct stat& executable) {
    const auto [device, inode] = fileOf(executable);
    return std::to_string(device) + "-" + std::to_string(inode);
}

// The order of the seven numbers is read back by parseKey; the two must change together.
std::string encodeKey(const DigestKey& key) {
    return std::to_string(key.device) + " " + std::to_string(key.inode) + " " + std::to_string(key.size) + " " +
           std::to_string(key.mtimeSeconds) + " " + std::to_string(key.mtimeNanoseconds) + " " +
           std::to_string(key.ctimeSeconds) + " " + std::to_string(key.ctimeNanoseconds);
}

bool parseKey(std::string_view line, DigestKey& key) {
    const char* at = line.data();
    const char* end = line.data() + line.size();
    const auto next = [&](auto& value) {
        // Skips one separating space; a second one makes from_chars fail. "1 2 3 4 5 6 7" fills
        // device with 1 through to ctimeNanoseconds with 7, while a missing number, an overflow or
        // text left after the last number refuses the line.
        if (at < end && *at == ' ') ++at;
        auto [stop, error] = std::from_chars(at, end, value);
        at = stop;
        return error == std::errc();
    };
    return next(key.device) && next(key.inode) && next(key.size) && next(key.mtimeSeconds) &&
           next(key.mtimeNanoseconds) && next(key.ctimeSeconds) && next(key.ctimeNanoseconds) && at == end;
}

// The shared verification of the file `executable`, as root's processes
// wrote it: "executable <identity>", "signature-file <identity>",
// "key <hexadecimal>", then the signature file as it was.
std::optional<RememberedVerification> sharedVerification(const struct stat& executable) {
    // Only reads and decodes: whether the entry still fits the executable and the current keys is
    // for stillHolds to decide. Anything missing, misowned or malformed gives no value, and the
    // caller verifies afresh.
    const UniqueFd folder = openSharedVerifications(false);
    if (!folder) return std::nullopt;
    UniqueFd file(::openat(folder.get(), sharedName(executable).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!file || ::fstat(file.get(), &info) != 0 || !onlyRootOpens(info, false)) return std::nullopt;
    auto text = readSmall(file.get(), maximumSharedVerification);
    if (!text) return std::nullopt;
    const auto lines = splitLines(*text);
    RememberedVerification entry;
    constexpr std::string_view executableLine = "executable ", signatureLine = "signature-file ", keyLine = "key ";
    if (lines.size() < 4 || !lines[0].starts_with(executableLine) || !lines[1].starts_with(signatureLine) ||
        !lines[2].starts_with(keyLine) || !parseKey(lines[0].substr(executableLine.size()), entry.executable) ||
        !parseKey(lines[1].substr(signatureLine.size()), entry.signatureFile) ||
        !decodeHex(lines[2].substr(keyLine.size()), entry.key))
        return std::nullopt;
    // The lines are views into text, so the distance from its start to the fourth line is the
    // offset at which the statement begins. The statement is passed on whole, its line ends
    // included, since CodeSignature::parse wants the final newline.
    const auto statement = std::string_view(*text).substr(static_cast<std::size_t>(lines[3].data() - text->data()));
    auto signature = CodeSignature::parse(statement);
    if (!signature || signature->kind != CodeKind::file) return std::nullopt;
    entry.signature = std::move(*signature);
    return entry;
}

// Must write lower case, because decodeHex refuses capitals. The byte 163 gives "a3": 163 >> 4 is
// 10 and 163 & 15 is 3.
std::string hexOf(const Ed25519PublicKey& key) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (auto byte : key) {
        text += digits[byte >> 4];
        text += digits[byte & 0xf];
    }
    return text;
}

// Shares a verification just made (best effort: a failure shares nothing).
void shareVerification(const struct stat& executable, const RememberedVerification& entry) {
    const UniqueFd folder = openSharedVerifications(true);
    if (!folder) return;
    {
        // Bounded: a folder past its limit is emptied first.
        UniqueFd listing(::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // fdopendir takes over the descriptor and closedir closes it. That is why the folder is
        // opened a second time for listing: the first descriptor is still needed for the calls
        // below.
        DIR* entries = listing ? ::fdopendir(listing.release()) : nullptr;
        std::vector<std::string> names;
        while (entries != nullptr) {
            const dirent* found = ::readdir(entries);
            if (found == nullptr) break;
            // Skips "." and ".." and also the partial files that other writers may still be
            // filling, which are neither counted nor removed here.
            if (found->d_name[0] != '.') names.emplace_back(found->d_name);
        }
        if (entries != nullptr) ::closedir(entries);
        // With 256 finished files in the folder all are removed before the new one is written. A
        // reader that finds its entry gone verifies afresh.
        if (names.size() >= sharedVerificationLimit) {
            for (const auto& name : names) ::unlinkat(folder.get(), name.c_str(), 0);
        }
    }
    const std::string text = "executable " + encodeKey(entry.executable) + "\nsignature-file " +
                             encodeKey(entry.signatureFile) + "\nkey " + hexOf(entry.key) + "\n" +
                             entry.signature.encode();
    const std::string name = sharedName(executable);
    // Process and thread id keep two writers of the same entry apart. The rename below then puts a
    // complete file in place, so a reader does not meet a half-written one.
    const std::string partial = "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(::gettid());
    UniqueFd file(::openat(folder.get(), partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return;
    // A short write counts as a failure and is not continued; the partial file is then removed.
    const bool written = ::write(file.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    file.reset();
    if (!written || ::renameat(folder.get(), partial.c_str(), folder.get(), name.c_str()) != 0)
        ::unlinkat(folder.get(), partial.c_str(), 0);
}

void forgetSharedVerifications() {
    const UniqueFd folder = openSharedVerifications(false);
    if (!folder) return;
    UniqueFd listing(::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* entries = listing ? ::fdopendir(listing.release()) : nullptr;
    if (entries == nullptr) return;
    // Names are collected first and removed after the listing is closed, so the folder does not
    // change while it is read. Unlike shareVerification, this takes partial files too.
    std::vector<std::string> names;
    while (const dirent* found = ::readdir(entries)) {
        if (std::string_view(found->d_name) != "." && std::string_view(found->d_name) != "..")
            names.emplace_back(found->d_name);
    }
    ::closedir(entries);
    for (const auto& name : names) ::unlinkat(folder.get(), name.c_str(), 0);
}

// The verification remembered for the file `executable`, by this process
// or, for root, by another of root's processes (stillHolds).
std::optional<CodeSignature> remembered(const struct stat& executable, const struct stat* signatureFile,
                                        const TeamKeys& keys) {
    auto& memory = rememberedVerifications();
    {
        std::lock_guard lock(memory.lock);
        auto it = memory.entries.find(fileOf(executable));
        if (it != memory.entries.end()) {
            // An entry that no longer holds does not end the search: another process may have
            // verified the file since, and the shared folder is asked next.
            if (auto signature = stillHolds(it->second, executable, signatureFile, keys)) return signature;
        }
    }
    // Read without holding the lock, since this goes to the disk. The lock is taken again below to
    // keep the entry, so the next check in this process needs no file.
    auto shared = sharedVerification(executable);
    if (!shared) return std::nullopt;
    auto signature = stillHolds(*shared, executable, signatureFile, keys);
    if (!signature) return std::nullopt;
    std::lock_guard lock(memory.lock);
    // Emptying also happens when the entry would merely replace one already there; the map stays
    // at 64 entries or fewer.
    if (memory.entries.size() >= rememberedVerificationLimit) memory.entries.clear();
    memory.entries[fileOf(executable)] = std::move(*shared);
    return signature;
}

}  // namespace

std::optional<RunningExecutable> openRunningExecutable(pid_t pid) {
    std::string link = (pid == 0 ? std::string("/proc/self") : "/proc/" + std::to_string(pid)) + "/exe";
    RunningExecutable running;
    // Opening this link reaches the very file the process runs, even after its name was removed or
    // given to another file. The path is read afterwards, only to find the signature file.
    running.fd = UniqueFd(::open(link.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!running.fd) return std::nullopt;
    char buffer[PATH_MAX + 1];
    ssize_t length = ::readlink(link.c_str(), buffer, PATH_MAX);
    // readlink neither ends the text with a zero nor reports that it cut it short, so a result
    // that fills the whole length is refused as possibly incomplete.
    if (length <= 0 || length >= PATH_MAX || buffer[0] != '/') return std::nullopt;
    std::string path(buffer, static_cast<std::size_t>(length));
    constexpr std::string_view deleted = " (deleted)";
    // The kernel adds this suffix when the name is gone. "/usr/bin/app (deleted)" has 22
    // characters; the last 10 are cut off, leaving "/usr/bin/app", and replaced is set so that the
    // signature beside that path is not read for it.
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
        path.resize(path.size() - deleted.size());
        running.replaced = true;
    }
    running.path = std::move(path);
    return running;
}

SignatureVerdict verifyRunningExecutable(const RunningExecutable& executable, const CodeRequirement& requirement,
                                         const TeamKeys& keys) {
    struct stat opened {};
    if (!executable.fd || ::fstat(executable.fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode))
        return SignatureVerdict::refuse(SignatureFailure::unreadable);
    if (executable.replaced) {
        // The file the process runs has no name any more, and the signature
        // beside the path, if any, is its successor's: only a verification
        // made while the path named this very file speaks for it. A file that
        // another than root could have rewritten since is never remembered.
        if (!onlyRootWrites(opened)) return SignatureVerdict::refuse(SignatureFailure::notSigned);
        // The null signature file selects the looser comparison in stillHolds. With nothing
        // remembered the answer is notSigned, since no signature can be found for this file any
        // more.
        auto signature = remembered(opened, nullptr, keys);
        if (!signature) return SignatureVerdict::refuse(SignatureFailure::notSigned);
        return allowedBy(requirement, std::move(*signature));
    }
    struct stat named {};
    if (::stat(executable.path.c_str(), &named) != 0 || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino)
        return SignatureVerdict::refuse(SignatureFailure::modified);
    const auto signatureFile = signatureFileFor(executable.path, CodeKind::file);
    struct stat signatureBefore {};
    // Both files must be writable by root alone before a result is looked up or stored. lstat does
    // not follow links, so a link in the signature's place fails the regular file test and the
    // check runs in full each time.
    const bool trusted = onlyRootWrites(opened) && ::lstat(signatureFile.c_str(), &signatureBefore) == 0 &&
                         onlyRootWrites(signatureBefore);
    if (trusted) {
        if (auto signature = remembered(opened, &signatureBefore, keys)) return allowedBy(requirement, *signature);
    }
    {
        auto& memory = rememberedVerifications();
        std::lock_guard lock(memory.lock);
        // Counted before the result is known, and in a block of its own, so the lock is free again
        // during the hashing.
        ++memory.afresh;
    }
    // Validity first, the requirement after: what is remembered is the
    // file's signature, whichever requirement asks next.
    auto verdict = verifyOpenExecutable(executable.fd.get(), executable.path, nullptr, keys);
    if (!verdict.satisfied()) return verdict;
    // Remembered only when neither file changed while it was verified, so
    // that the identities name what was read.
    struct stat openedAfter {
    }, signatureAfter{};
    // Looked up to store its value beside the signature. The pointer belongs to keys and is not
    // kept.
    const Ed25519PublicKey* key = keys.find(verdict.signature()->team);
    if (trusted && key != nullptr && ::fstat(executable.fd.get(), &openedAfter) == 0 &&
        digestKeyOf(openedAfter) == digestKeyOf(opened) && ::lstat(signatureFile.c_str(), &signatureAfter) == 0 &&
        digestKeyOf(signatureAfter) == digestKeyOf(signatureBefore)) {
        RememberedVerification entry{digestKeyOf(opened), digestKeyOf(signatureBefore), *verdict.signature(), *key};
        // Shared before it is stored here, because the entry is moved into the map below. The disk
        // work also stays outside the lock.
        shareVerification(opened, entry);
        auto& memory = rememberedVerifications();
        std::lock_guard lock(memory.lock);
        if (memory.entries.size() >= rememberedVerificationLimit) memory.entries.clear();
        memory.entries[fileOf(opened)] = std::move(entry);
    }
    return allowedBy(requirement, *verdict.signature());
}

std::uint64_t executableVerificationsAfresh() {
    auto& memory = rememberedVerifications();
    std::lock_guard lock(memory.lock);
    return memory.afresh;
}

// The shared folder goes first: were this process's memory emptied first, a check in between could
// fill it again from a file about to be removed. The digest cache goes as well, so the next check
// really reads the file. The three are not emptied in one step, so a check running meanwhile may
// still store its result.
void forgetVerifiedExecutables() {
    forgetSharedVerifications();
    {
        auto& memory = rememberedVerifications();
        std::lock_guard lock(memory.lock);
        memory.entries.clear();
    }
    auto& cache = digests();
    std::lock_guard lock(cache.lock);
    cache.entries.clear();
}

// Stricter than openRunningExecutable: a path with the deleted mark gives no value. fd is emptied
// at the start and filled only on success, so after a failure it holds no earlier descriptor. A
// pid of 0 means the calling process.
std::optional<std::filesystem::path> openProcessExecutable(pid_t pid, UniqueFd& fd) {
    std::string link = (pid == 0 ? std::string("/proc/self") : "/proc/" + std::to_string(pid)) + "/exe";
    fd.reset();
    UniqueFd opened(::open(link.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!opened) return std::nullopt;
    char buffer[PATH_MAX + 1];
    ssize_t length = ::readlink(link.c_str(), buffer, PATH_MAX);
    if (length <= 0 || length >= PATH_MAX) return std::nullopt;
    std::string path(buffer, static_cast<std::size_t>(length));
    // A deleted executable has no signature to read.
    constexpr std::string_view deleted = " (deleted)";
    if (path.empty() || path[0] != '/' ||
        (path.size() >= deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)) {
        return std::nullopt;
    }
    fd = std::move(opened);
    return std::filesystem::path(path);
}

// ---- team keys ----

std::optional<TeamKeys> TeamKeys::parse(std::string_view text) {
    // One line per team: the ten-character identifier, one space, 64 hexadecimal digits. Empty
    // lines and lines starting with '#' are skipped. A single bad line refuses the whole text, so
    // a damaged file does not yield part of its keys.
    TeamKeys keys;
    for (auto line : splitLines(text)) {
        // Takes files with CRLF line ends; the carriage return would otherwise count as part of
        // the key and refuse the line.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        auto space = line.find(' ');
        if (space == std::string_view::npos) return std::nullopt;
        std::string_view team = line.substr(0, space);
        std::string_view hex = line.substr(space + 1);
        Ed25519PublicKey key{};
        if (!isTeamIdentifier(team) || !decodeHex(hex, key)) return std::nullopt;
        // Two keys for one team would make the trust ambiguous.
        if (keys.find(team) != nullptr) return std::nullopt;
        keys.add(std::string(team), key);
    }
    return keys;
}

std::optional<TeamKeys> TeamKeys::load(const std::filesystem::path& file) {
    // The final link is followed, and owner and mode are then judged on the file reached, through
    // the same descriptor it is read from.
    FileDescriptor fd = openRegular(file, true);
    if (!fd.valid()) return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::nullopt;
    // Owner must be root or the effective user, and neither group nor others may write: mode 0644
    // passes, 0664 does not. Whoever can write this file decides whose signatures count.
    if (info.st_uid != 0 && info.st_uid != ::geteuid()) return std::nullopt;
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::nullopt;
    auto text = readSmall(fd.get(), maximumKeysFile);
    if (!text) return std::nullopt;
    return parse(*text);
}

// Replaces a key the team already has. parse therefore looks for duplicates before it calls this.
void TeamKeys::add(const std::string& team, const Ed25519PublicKey& key) { keys_[team] = key; }

// Points into this object's table: it must not be used after the object is gone. Null means the
// team is unknown, which checkStatement reports as unknownTeam.
const Ed25519PublicKey* TeamKeys::find(std::string_view team) const {
    auto it = keys_.find(team);
    return it == keys_.end() ? nullptr : &it->second;
}

// Writes the form parse reads: "TEAM hex" with one space, a line per team.
std::string TeamKeys::encode() const {
    std::string text;
    for (const auto& [team, key] : keys_) text += team + " " + toHex(key) + "\n";
    return text;
}

std::shared_ptr<const TeamKeys> trustedTeamKeys() {
    std::lock_guard lock(trustMutex);
    if (!trustLoaded) {
        // Set before the attempt, so the file is read once per process even when that fails. A
        // file that appears or changes later has no effect until setTrustedTeamKeys is called or
        // the process starts again.
        trustLoaded = true;
        // A release build trusts only its fixed root-owned file, never the
        // environment; a development build the file its setting names.
        std::optional<TeamKeys> loaded;
        if (releaseBuild) {
            loaded = TeamKeys::load(std::string(teamKeysFile));
            // load also accepts a file owned by the effective user; in a release build root must
            // own it, so this second test narrows the rule.
            if (loaded && !ownedByRoot(std::string(teamKeysFile))) loaded.reset();
        } else if (auto file = developmentSetting(DevelopmentSetting::teamKeys); file && file->front() == '/') {
            loaded = TeamKeys::load(*file);
        }
        // Without a usable file the set is empty, not null: callers can use it directly, and each
        // signature is then refused as unknownTeam.
        trustSetting = std::make_shared<const TeamKeys>(loaded ? std::move(*loaded) : TeamKeys());
    }
    return trustSetting;
}

void setTrustedTeamKeys(TeamKeys keys) {
    std::lock_guard lock(trustMutex);
    trustLoaded = true;
    // Puts a new object in place instead of changing the old one, so a check that already holds
    // the earlier set finishes with it unchanged.
    trustSetting = std::make_shared<const TeamKeys>(std::move(keys));
}

// ---- signature statements ----

std::string CodeSignature::signedMessage() const {
    // These bytes are what is signed and verified, so order, spacing and line ends are fixed. Each
    // field except the signature is in them; altering one in the file makes verification fail. The
    // field order must match the line numbers in parse.
    std::string text;
    text += signatureHeader;
    text += "\nkind ";
    text += kind == CodeKind::file ? "file" : "bundle";
    text += "\nidentifier " + identifier + "\nteam " + team + "\nsize " + std::to_string(size) + "\nsha256 " +
            toHex(digest) + "\n";
    return text;
}

std::string CodeSignature::encode() const { return signedMessage() + "signature " + toHex(signature) + "\n"; }

std::optional<CodeSignature> CodeSignature::parse(std::string_view text) {
    if (text.empty() || text.back() != '\n') return std::nullopt;
    text.remove_suffix(1);
    auto lines = splitLines(text);
    // The header and six fields, each at a fixed place; a missing, added or reordered line is
    // refused.
    if (lines.size() != 7 || lines[0] != signatureHeader) return std::nullopt;
    auto value = [&](std::size_t index, std::string_view key) -> std::optional<std::string_view> {
        std::string_view line = lines[index];
        // The key must be followed by a space, so a longer word that merely begins with it does
        // not pass. "team " alone gives an empty value, which the checks further down refuse.
        if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ' ')
            return std::nullopt;
        return line.substr(key.size() + 1);
    };
    auto kind = value(1, "kind");
    auto identifier = value(2, "identifier");
    auto team = value(3, "team");
    auto size = value(4, "size");
    auto digest = value(5, "sha256");
    auto signature = value(6, "signature");
    if (!kind || !identifier || !team || !size || !digest || !signature) return std::nullopt;
    CodeSignature result;
    // Plain decimal digits only: one spelling per value.
    if (size->empty() || size->size() > 20 || (size->size() > 1 && size->front() == '0')) return std::nullopt;
    // The length test lets through 20 digits, but the largest 64-bit value is
    // 18446744073709551615: for 99999999999999999999 from_chars reports out of range. It takes no
    // sign or leading space for an unsigned number, and the end comparison refuses trailing
    // characters.
    auto [end, sizeError] = std::from_chars(size->data(), size->data() + size->size(), result.size);
    if (sizeError != std::errc() || end != size->data() + size->size()) return std::nullopt;
    if (*kind == "file") {
        result.kind = CodeKind::file;
    } else if (*kind == "bundle") {
        result.kind = CodeKind::bundle;
    } else {
        return std::nullopt;
    }
    if (!isSigningIdentifier(*identifier) || !isTeamIdentifier(*team)) return std::nullopt;
    result.identifier = std::string(*identifier);
    result.team = std::string(*team);
    if (!decodeHex(*digest, result.digest) || !decodeHex(*signature, result.signature)) return std::nullopt;
    return result;
}

std::string_view toString(SignatureFailure failure) {
    // Has no default, so a compiler can warn when a new failure is not handled here. The return
    // after the switch serves a value outside the enumeration.
    switch (failure) {
        case SignatureFailure::notSigned:
            return "notSigned";
        case SignatureFailure::malformedSignature:
            return "malformedSignature";
        case SignatureFailure::unknownTeam:
            return "unknownTeam";
        case SignatureFailure::badSignature:
            return "badSignature";
        case SignatureFailure::modified:
            return "modified";
        case SignatureFailure::requirementNotMet:
            return "requirementNotMet";
        case SignatureFailure::invalidRequirement:
            return "invalidRequirement";
        case SignatureFailure::unreadable:
            return "unreadable";
        case SignatureFailure::nestedCodeInvalid:
            return "nestedCodeInvalid";
        case SignatureFailure::peerUnknown:
            return "peerUnknown";
        case SignatureFailure::peerChanged:
            return "peerChanged";
        case SignatureFailure::tooLarge:
            return "tooLarge";
        case SignatureFailure::peerShared:
            return "peerShared";
        case SignatureFailure::peerInjected:
            return "peerInjected";
    }
    return "unknown";
}

// A file /opt/tool.bin has its signature at /opt/tool.bin.sig, a bundle /opt/app at
// /opt/app/_CodeSignature/signature. += extends the file name, where / would add a path component.
std::filesystem::path signatureFileFor(const std::filesystem::path& code, CodeKind kind) {
    if (kind == CodeKind::bundle) return code / "_CodeSignature" / "signature";
    std::filesystem::path file = code;
    file += ".sig";
    return file;
}

// ---- checks ----

SignatureVerdict verifyCode(const std::filesystem::path& code, const CodeRequirement* requirement, const TeamKeys& keys,
                            bool nested) {
    auto kind = kindOf(code);
    if (!kind) return SignatureVerdict::refuse(SignatureFailure::unreadable);
    if (*kind == CodeKind::file) {
        // Opened once and hashed through this descriptor after the statement is checked, so a file
        // put under the name in the meantime is not the one that is measured.
        FileDescriptor fd = openRegular(code, true);
        if (!fd.valid()) return SignatureVerdict::refuse(SignatureFailure::unreadable);
        auto verdict = checkStatement(signatureFileFor(code, CodeKind::file), CodeKind::file, requirement, keys);
        if (!verdict.satisfied()) return verdict;
        return sealedContent(fd.get(), *verdict.signature());
    }

    auto verdict = checkStatement(signatureFileFor(code, CodeKind::bundle), CodeKind::bundle, requirement, keys);
    if (!verdict.satisfied()) return verdict;
    auto manifest = bundleManifest(code);
    if (!manifest) return SignatureVerdict::refuse(SignatureFailure::unreadable);
    // The manifest is built anew from the disk; its text must match the signed size and digest, so
    // an added, removed, renamed or altered entry shows up as modified.
    if (manifest->text.size() != verdict.signature()->size || sha256(manifest->text) != verdict.signature()->digest)
        return SignatureVerdict::refuse(SignatureFailure::modified);
    if (nested) {
        // Code inside gets no requirement: it may carry another identifier or another team's
        // signature, as long as keys knows the team. Nested bundles are checked with their own
        // nested code in turn. With nested false these signatures are not verified, and only the
        // manifest is compared.
        for (const auto& bundle : manifest->nestedBundles) {
            if (!verifyCode(bundle, nullptr, keys, true).satisfied()) {
                return SignatureVerdict::refuse(SignatureFailure::nestedCodeInvalid);
            }
        }
        for (const auto& file : manifest->signedFiles) {
            if (!verifyCode(file, nullptr, keys, false).satisfied()) {
                return SignatureVerdict::refuse(SignatureFailure::nestedCodeInvalid);
            }
        }
    }
    return verdict;
}

// Uses no remembered verification and passes no requirement, so it tells whether this program is
// intact and signed by a known team, whichever identifier it has.
SignatureVerdict verifyOwnExecutable(const TeamKeys& keys) {
    FileDescriptor fd;
    auto path = openProcessExecutable(0, fd);
    if (!path) return SignatureVerdict::refuse(SignatureFailure::unreadable);
    return verifyOpenExecutable(fd.get(), *path, nullptr, keys);
}

// ---- signing ----

SigningKey generateSigningKey() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                        &EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_keygen(context.get(), &raw) != 1) {
        throw std::runtime_error("cannot generate an Ed25519 key");
    }
    // Takes ownership of the raw key at once, so the throw below does not leak it.
    Pkey key(raw);
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        throw std::runtime_error("cannot write the Ed25519 key");
    }
    char* data = nullptr;
    // data points into the buffer owned by bio and stays valid only while bio lives.
    // signingKeyFromPem copies the text before this function returns.
    long size = BIO_get_mem_data(bio.get(), &data);
    return signingKeyFromPem(std::string_view(data, static_cast<std::size_t>(size)));
}

SigningKey signingKeyFromPem(std::string_view pem) {
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) throw std::runtime_error("cannot read the signing key");
    // The memory bio reads pem in place without copying, so pem must stay unchanged until the key
    // is parsed. Keys of other types parse too, which is why the type is tested afterwards.
    Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        throw std::runtime_error("the signing key is not an Ed25519 private key");
    SigningKey result;
    result.privateKeyPem = std::string(pem);
    // Goes in as the room available and comes back as the bytes written; a different length would
    // mean a key that does not fill the array.
    std::size_t length = result.publicKey.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), result.publicKey.data(), &length) != 1 ||
        length != result.publicKey.size()) {
        throw std::runtime_error("cannot read the public half of the signing key");
    }
    return result;
}

// Sign from the inside out: a bundle's manifest holds the digests of the signature files within
// it, so signing nested code afterwards makes the outer signature fail as modified. A throw before
// the final write leaves an existing signature as it was.
void signCode(const std::filesystem::path& code, const std::string& identifier, const std::string& team,
              const SigningKey& key) {
    if (!isSigningIdentifier(identifier)) throw std::runtime_error("malformed signing identifier: " + identifier);
    if (!isTeamIdentifier(team)) throw std::runtime_error("malformed team identifier: " + team);
    auto kind = kindOf(code);
    if (!kind) throw std::runtime_error("not a file or folder: " + code.string());

    CodeSignature statement;
    statement.kind = *kind;
    statement.identifier = identifier;
    statement.team = team;
    if (*kind == CodeKind::file) {
        FileDescriptor fd = openRegular(code, true);
        struct stat info {};
        auto digest = fd.valid() && ::fstat(fd.get(), &info) == 0 ? hashDescriptor(fd.get()) : std::nullopt;
        if (!digest) throw std::runtime_error("cannot read " + code.string());
        // Taken before the hashing. If the file grows in between, the stated size no longer fits
        // it and sealedContent refuses it as modified.
        statement.size = static_cast<std::uint64_t>(info.st_size);
        statement.digest = *digest;
    } else {
        auto manifest = bundleManifest(code);
        if (!manifest) throw std::runtime_error("cannot seal the bundle " + code.string());
        statement.size = manifest->text.size();
        statement.digest = sha256(manifest->text);
    }

    Bio bio(BIO_new_mem_buf(key.privateKeyPem.data(), static_cast<int>(key.privateKeyPem.size())));
    // The key is parsed from its PEM text for each signature. A bio that could not be made gives a
    // null key, which the combined test below reports.
    Pkey privateKey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    MdContext context(EVP_MD_CTX_new());
    std::string message = statement.signedMessage();
    std::size_t length = statement.signature.size();
    if (!privateKey || !context ||
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, privateKey.get()) != 1 ||
        EVP_DigestSign(context.get(), statement.signature.data(), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
        length != statement.signature.size()) {
        throw std::runtime_error("cannot sign " + code.string());
    }
    auto signatureFile = signatureFileFor(code, *kind);
    // Written after the manifest was taken, which does not disturb it, because addFolder skips
    // this folder. Modes 0755 and 0644 let processes of other users read the signature, while only
    // the owner may replace it.
    if (*kind == CodeKind::bundle) createDirectories(signatureFile.parent_path(), 0755);
    writeFileAtomically(signatureFile, statement.encode(), 0644);
}

}  // namespace platform
