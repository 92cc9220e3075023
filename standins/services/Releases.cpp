/*
 * Makes signed update feeds and the release archives they name. ReleaseShelf::archive finds a
 * prebuilt ZIP or builds one: it lays out an app folder from a real bundle or from placeholders,
 * writes the version into its Info.plist, signs it when a key is given, zips it and records size
 * and hash. signedFeed puts those facts into a JSON manifest and signs its exact bytes with a
 * FeedKey. Finished archives are shared between threads in a map under the shelf's mutex, which
 * archive holds from the lookup to the recorded result, so two callers cannot build one version at
 * once.
 */
#include "standins/services/Releases.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "Brisko/Brand.h"
#include "platform/AtomicFile.h"
#include "platform/CodeSignature.h"
#include "platform/Sha256.h"

namespace velko_services {

namespace fs = std::filesystem;

namespace {

std::string base64(std::string_view bytes) {
    // Each started group of 3 bytes takes 4 characters: 32 bytes give 4 * 11 = 44. EVP_EncodeBlock
    // also writes a NUL after the text, which lands on the string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
    out.resize(std::size_t(written));
    return out;
}

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// The version goes into the XML without escaping. That holds because archive lets only digits and
// dots through before it calls this.
std::string infoPlist(const std::string& version) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n"
           "\t<key>CFBundleIdentifier</key>\n\t<string>" +
           std::string(Brisko::Brand::bundleId) +
           "</string>\n"
           "\t<key>CFBundleShortVersionString</key>\n\t<string>" +
           version +
           "</string>\n"
           "\t<key>CFBundleExecutable</key>\n\t<string>Wrenfield</string>\n"
           "</dict>\n</plist>\n";
}

// The four files the helper requires, each with its signing identifier.
struct Code {
    const char* path;
    std::string_view identifier;
};
// Paths are relative to the app folder, so one table serves both writing the placeholders and
// signing the programs.
const Code requiredCode[] = {
    {"Contents/MacOS/Wrenfield", Brisko::Brand::bundleId},
    {"Contents/Frameworks/libMorvik.so", Brisko::Brand::hostIdentifier},
    {"Contents/Resources/Helper/Sentrel", Brisko::Brand::helperIdentifier},
    {"Contents/Resources/Helper/vpn-plovek", Brisko::Brand::routingIdentifier},
};

// Copies the bundle's tree (folders, regular files with their modes, links as
// links), leaving out what the release replaces: its Info.plist and its
// bundle signature. Refuses any other kind of entry and a tree over the
// limits before it has copied more than the limits allow.
void copyBundle(const fs::path& from, const fs::path& to) {
    struct stat top {};
    // lstat does not follow links, so a link to a bundle folder is refused as well.
    if (::lstat(from.c_str(), &top) != 0 || !S_ISDIR(top.st_mode)) fail(from.string() + " is no bundle folder");
    fs::create_directory(to);
    std::size_t entries = 0;
    std::uint64_t bytes = 0;
    std::vector<std::pair<fs::path, fs::path>> links;
    // The iterator does not enter linked folders: a link counts as one entry and the walk stays
    // inside the tree.
    for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path relative = it->path().lexically_relative(from);
        if (relative == "Contents/Info.plist" || relative == "_CodeSignature" ||
            relative == "Contents/_CodeSignature") {
            // Skipping the entry alone would still walk into it, and the files of _CodeSignature
            // would then be copied with no folder to hold them.
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        if (++entries > maximumBundleEntries) fail(from.string() + " holds too many entries");
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) fail("cannot read " + it->path().string());
        const fs::path target = to / relative;
        if (S_ISDIR(st.st_mode)) {
            fs::create_directory(target);
            // The mask can only take bits away: 0775 becomes 0755, while 0700 stays 0700.
            fs::permissions(target, fs::perms(st.st_mode & 0755));
        } else if (S_ISLNK(st.st_mode)) {
            // Made last: a link may name a file not copied yet.
            links.emplace_back(fs::read_symlink(it->path()), target);
        } else if (S_ISREG(st.st_mode)) {
            bytes += std::uint64_t(st.st_size);
            if (bytes > maximumBundleBytes) fail(from.string() + " is too large");
            fs::copy_file(it->path(), target);
            // No set-id bits and no write for others: the helper refuses them.
            fs::permissions(target, fs::perms(st.st_mode & 0755));
        } else {
            fail(it->path().string() + " is neither a folder, a file nor a link");
        }
    }
    for (const auto& [linkTarget, link] : links) fs::create_symlink(linkTarget, link);
}

// Puts a tiny shell script at each required path. The app folder must exist already; archive adds
// the Info.plist afterwards.
void writePlaceholders(const fs::path& app) {
    for (const auto& code : requiredCode) {
        const fs::path file = app / code.path;
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << "#!/bin/sh\nexit 0\n";
        fs::permissions(file, fs::perms(0755));
    }
}

// Zips app under its own name, every entry with its mode, links as links,
// members stored: the archive is read back on this machine only.
void zipTree(const fs::path& app, const fs::path& zipFile) {
    int error = 0;
    // libzip only collects entries until zip_close, which reads the files and writes the archive.
    // The tree must stay in place until then.
    zip_t* archive = zip_open(zipFile.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) fail("cannot create " + zipFile.string());
    // Does not return, since fail throws. zip_discard comes first because it frees the archive
    // without writing it, and nothing after fail would run.
    auto abandon = [&](const std::string& what) {
        zip_discard(archive);
        fail(what);
    };
    auto attributes = [&](zip_int64_t index, mode_t mode) {
        // The upper 16 bits hold the Unix mode with its file type: 0100755 marks an executable
        // regular file, 0120000 in the type bits a link. A negative index is a failed zip_dir_add,
        // so that failure ends here too.
        if (index < 0 || zip_file_set_external_attributes(archive, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX,
                                                          zip_uint32_t(mode) << 16) != 0)
            abandon("cannot add an entry to " + zipFile.string());
    };
    std::vector<fs::path> paths;
    for (const auto& item : fs::recursive_directory_iterator(app)) paths.push_back(item.path());
    // Directory order is unspecified. Sorting gives a repeatable entry order and puts a folder
    // ahead of what it holds.
    std::sort(paths.begin(), paths.end());
    struct stat st {};
    ::lstat(app.c_str(), &st);
    const fs::path top = app.filename();
    attributes(zip_dir_add(archive, (top.string()).c_str(), ZIP_FL_ENC_UTF_8), S_IFDIR | (st.st_mode & 0755));
    // A link's target must outlive the source until zip_close reads it.
    std::vector<std::string> targets;
    // Growing the vector could move short strings and leave earlier sources pointing at freed
    // memory. There cannot be more links than paths, so this reserve rules that out.
    targets.reserve(paths.size());
    for (const auto& path : paths) {
        // The app folder's own name leads: for "/tmp/Demo.app" the file
        // "/tmp/Demo.app/Contents/Info.plist" becomes "Demo.app/Contents/Info.plist".
        const std::string name = (top / path.lexically_relative(app)).string();
        if (::lstat(path.c_str(), &st) != 0) abandon("cannot read " + path.string());
        if (S_ISDIR(st.st_mode)) {
            attributes(zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8), st.st_mode);
            continue;
        }
        zip_source_t* source = nullptr;
        if (S_ISLNK(st.st_mode)) {
            targets.push_back(fs::read_symlink(path).string());
            source = zip_source_buffer(archive, targets.back().data(), targets.back().size(), 0);
        } else {
            source = zip_source_file(archive, path.c_str(), 0, -1);
        }
        if (source == nullptr) abandon("cannot read " + path.string());
        zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            // The archive owns a source only once zip_file_add succeeds; after a failure it must
            // be freed here.
            zip_source_free(source);
            abandon("cannot add " + name);
        }
        if (zip_set_file_compression(archive, zip_uint64_t(index), ZIP_CM_STORE, 0) != 0)
            abandon("cannot store " + name);
        attributes(index, st.st_mode);
    }
    if (zip_close(archive) != 0) abandon("cannot write " + zipFile.string());
}

}  // namespace

struct FeedKey::Key {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
};

FeedKey::FeedKey() : key_(std::make_unique<Key>()) {
    key_->key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key_->key) fail("cannot make an Ed25519 key");
    std::string raw(32, '\0');
    std::size_t length = raw.size();
    EVP_PKEY_get_raw_public_key(key_->key.get(), reinterpret_cast<unsigned char*>(raw.data()), &length);
    publicKey_ = base64(raw);
}

FeedKey::FeedKey(std::string_view pem) : key_(std::make_unique<Key>()) {
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
    if (in) key_->key.reset(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    // A failed buffer, unreadable PEM and a key of another kind end in the same error. The kind is
    // checked because PEM_read_bio_PrivateKey also reads RSA and EC keys.
    if (!key_->key || EVP_PKEY_get_base_id(key_->key.get()) != EVP_PKEY_ED25519)
        fail("the feed key is no Ed25519 private key in PEM form");
    std::string raw(32, '\0');
    std::size_t length = raw.size();
    if (EVP_PKEY_get_raw_public_key(key_->key.get(), reinterpret_cast<unsigned char*>(raw.data()), &length) != 1 ||
        length != raw.size())
        fail("cannot read the feed key's public half");
    publicKey_ = base64(raw);
}

// Defined here because destroying the unique_ptr needs the complete Key, which the header only
// declares.
FeedKey::~FeedKey() = default;

std::string FeedKey::privateKeyPem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    // No cipher is given, so the PEM text holds the private key unencrypted. makeFeedKeyFile
    // therefore stores it with mode 0600.
    if (!out || PEM_write_bio_PrivateKey(out.get(), key_->key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        fail("cannot write the feed key");
    char* data = nullptr;
    long length = BIO_get_mem_data(out.get(), &data);
    // The bytes belong to the BIO and go with it on return, so they are copied out first.
    return std::string(data, std::size_t(length));
}

std::string FeedKey::sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::string signature(64, '\0');
    std::size_t length = signature.size();
    // Ed25519 does its own hashing, so no digest is named and the whole message goes through one
    // EVP_DigestSign call.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_->key.get()) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
        length != 64)
        fail("cannot sign the feed");
    return signature;
}

std::string makeFeedKeyFile(const fs::path& file) {
    FeedKey key;
    platform::writeFileAtomically(file, key.privateKeyPem(), 0600);
    return key.publicKey();
}

bool isReleaseVersion(std::string_view text) {
    int numbers = 0;
    std::size_t start = 0;
    // Runs one step past the end, so the end of the text closes the last number as a dot would.
    // "1.2.3" closes numbers at 1, 3 and 5 and passes; "1.2" closes two and fails; "1.2.3." ends
    // in a number of length 0 and fails.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] >= '0' && text[i] <= '9') continue;
        if (i < text.size() && text[i] != '.') return false;
        std::size_t length = i - start;
        if (length == 0 || length > 6 || (length > 1 && text[start] == '0') || ++numbers > 3) return false;
        start = i + 1;
    }
    return numbers == 3;
}

ReleaseShelf::ReleaseShelf(fs::path folder, ReleaseSource source)
    : folder_(std::move(folder)), source_(std::move(source)) {}

std::optional<ReleaseArchive> ReleaseShelf::built(const std::string& version) const {
    std::lock_guard lock(mutex_);
    auto found = built_.find(version);
    if (found == built_.end()) return std::nullopt;
    return found->second;
}

ReleaseArchive ReleaseShelf::archive(const std::string& version) {
    // Checked before the version becomes a folder name: three numbers joined by dots cannot lead
    // out of folder_ or prebuilt.
    if (!isReleaseVersion(version)) fail("no release version: " + version);
    std::lock_guard lock(mutex_);
    if (auto found = built_.find(version); found != built_.end()) return found->second;

    if (!source_.prebuilt.empty()) {
        // Made by whoever holds the signing key; read here, never written.
        ReleaseArchive made;
        made.version = version;
        made.file = source_.prebuilt / version / (std::string(Brisko::Brand::appFile) + ".zip");
        struct stat st {};
        if (::lstat(made.file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            fail("no release " + version + " was made in " + source_.prebuilt.string());
        made.size = std::int64_t(st.st_size);
        made.sha256 = platform::toHex(platform::sha256File(made.file));
        // Reached only when the file was found and hashed. A failure throws before this, so the
        // next call looks again.
        built_[version] = made;
        return made;
    }

    platform::createDirectories(folder_, 0700);
    const fs::path place = folder_ / version;
    // Removes what an earlier run or a failed build of this version left, so no old file gets into
    // the new archive.
    fs::remove_all(place);
    fs::create_directory(place);
    const fs::path app = place / (std::string(Brisko::Brand::appFile) + ".app");
    if (source_.bundle.empty()) {
        fs::create_directory(app);
        writePlaceholders(app);
    } else {
        copyBundle(source_.bundle, app);
    }
    fs::permissions(app, fs::perms(0755));
    // Written before signing, because the bundle's seal covers it and a later change would break
    // the signature.
    platform::writeFileAtomically(app / "Contents" / "Info.plist", infoPlist(version), 0644);
    if (!source_.signingKeyPem.empty()) {
        const auto key = platform::signingKeyFromPem(source_.signingKeyPem);
        // The four programs the helper checks, each under its own identifier,
        // as a release build signs them (a development build leaves some of
        // them unsigned); then the bundle, which seals everything.
        for (const auto& code : requiredCode)
            if (fs::is_regular_file(fs::symlink_status(app / code.path)))
                platform::signCode(app / code.path, std::string(code.identifier), source_.signingTeam, key);
        platform::signCode(app, std::string(Brisko::Brand::bundleId), source_.signingTeam, key);
    }
    ReleaseArchive made;
    made.version = version;
    made.file = place / (std::string(Brisko::Brand::appFile) + ".zip");
    zipTree(app, made.file);
    // zip_close has read the files by now, so the tree can go. After an earlier throw it stays
    // until the next build of this version clears it.
    fs::remove_all(app);
    made.size = std::int64_t(fs::file_size(made.file));
    made.sha256 = platform::toHex(platform::sha256File(made.file));
    built_[version] = made;
    return made;
}

nlohmann::json signedFeed(const FeedKey& key, const std::string& origin, const ReleaseArchive& archive,
                          const std::string& minimumVersion, std::int64_t now) {
    // Written here, not through the product's manifest type, so a codec
    // fault there is not mirrored.
    const nlohmann::json manifest = {
        {"version", archive.version},
        {"minimumVersion", minimumVersion},
        {"platform", "macos-universal"},
        {"url",
         origin + std::string(releasesPath) + archive.version + "/" + std::string(Brisko::Brand::appFile) + ".zip"},
        {"size", archive.size},
        {"sha256", archive.sha256},
        {"publishedAt", now - 60},
        {"expiresAt", now + 7 * 86400},
        {"notes",
         {{"en", "Release " + archive.version + " of the local demo."},
          {"ru", "Выпуск " + archive.version + " локального демо."}}},
    };
    // Dumped once, since the feed carries these very bytes and the signature covers them; a second
    // dump that differed by one byte would not verify. With now at 1000000, publishedAt is 999940
    // and expiresAt is 1604800.
    const std::string payload = manifest.dump();
    return {{"payload", base64(payload)}, {"signature", base64(key.sign(payload))}};
}

}  // namespace velko_services
