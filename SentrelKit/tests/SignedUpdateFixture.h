#pragma once
// An update as the real helper receives it, for end-to-end tests on either
// side of the helper: a VelkoVPN.app laid out as the install leaves it and
// signed with the build's development team (or a foreign one), its ZIP
// archive, and a loopback HTTPS origin that serves the signed macOS feed and
// the archive at the manifest's URL.
//
//   SentrelKit::testing::CodeSigner signer = CodeSigner::development();
//   AppBundle app;  app.version = "0.4.6";  app.helper = ...;  app.engine = ...;
//   writeSignedApp(folder / "VelkoVPN.app", app, signer);
//   zipTree(folder / "VelkoVPN.app", folder / "VelkoVPN.zip");
//   UpdateFeedServer feed(folder / "feed");
//   auto update = feed.publish(folder / "VelkoVPN.zip", "0.4.6");
//   // feed.environment(): the settings a helper or host process needs
//
// Header-only; uses platform (signing), Brisko (feed types) and
// cpp-httplib with OpenSSL (the server). Thread safety: a fixture belongs
// to one test; the server answers on its own thread from what publish()
// left, under a lock. Failures throw std::runtime_error (or the library's
// own errors). Limits: the archive is read into memory to be served, so it
// suits test bundles, not release-sized ones.
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Brisko/Brand.h"
#include "Brisko/SignedUpdate.h"
#include "Brisko/UpdateManifest.h"
#include "Brisko/tests/HttpsTestServer.h"
#include "Brisko/tests/UpdateTestSupport.h"
#include "SentrelKit/tests/ZipWriter.h"
#include "platform/AtomicFile.h"
#include "platform/CodeSignature.h"

namespace SentrelKit::testing {

// The build folder that holds the development signing key: VELKO_BUILD_DIR,
// else the nearest folder above this executable with codesign/team-keys.
inline std::filesystem::path developmentBuildFolder() {
    if (const char* named = std::getenv("VELKO_BUILD_DIR"); named != nullptr && *named != '\0') return named;
    for (auto folder = std::filesystem::read_symlink("/proc/self/exe").parent_path(); folder != folder.root_path();
         folder = folder.parent_path())
        if (std::filesystem::exists(folder / "codesign" / "team-keys")) return folder;
    throw std::runtime_error("no build folder with codesign/team-keys above this executable");
}

// A signing team and its key.
struct CodeSigner {
    std::string team;
    platform::SigningKey key;

    // The build's development key and team: the key the build signs its own
    // executables with, so a helper of this build trusts what it signs.
    static CodeSigner development() {
        const auto folder = developmentBuildFolder() / "codesign";
        CodeSigner signer;
        signer.key = platform::signingKeyFromPem(platform::readFile(folder / "development-key.pem", 64 * 1024));
        const auto keys = platform::TeamKeys::parse(platform::readFile(folder / "team-keys", 64 * 1024));
        if (!keys) throw std::runtime_error("the build's team keys do not parse");
        // The team is the one whose key is this key.
        std::istringstream lines(keys->encode());
        for (std::string line; std::getline(lines, line);) {
            const std::string team = line.substr(0, line.find_first_of(" \t:="));
            const auto* found = keys->find(team);
            if (found != nullptr && *found == signer.key.publicKey) signer.team = team;
        }
        if (signer.team.empty()) throw std::runtime_error("no team of the build holds its development key");
        return signer;
    }
    // A fresh key of another team. A helper refuses what it signs even when
    // the team is trusted (teamKeysWith), because it is not the helper's own.
    static CodeSigner foreign(const std::string& team = "OTHER00001") {
        return CodeSigner{team, platform::generateSigningKey()};
    }
    void sign(const std::filesystem::path& code, std::string_view identifier) const {
        platform::signCode(code, std::string(identifier), team, key);
    }
};

// The build's team keys plus the given signers' teams, written to file (0644).
inline std::filesystem::path teamKeysWith(const std::filesystem::path& file, const std::vector<CodeSigner>& signers) {
    auto keys =
        platform::TeamKeys::parse(platform::readFile(developmentBuildFolder() / "codesign" / "team-keys", 64 * 1024));
    if (!keys) throw std::runtime_error("the build's team keys do not parse");
    for (const auto& signer : signers) keys->add(signer.team, signer.key.publicKey);
    platform::writeFileAtomically(file, keys->encode(), 0644);
    return file;
}

// What goes into the bundle. An empty path gives a small placeholder file.
struct AppBundle {
    std::string version = "0.4.6";
    std::string identifier = std::string(Brisko::Brand::bundleId);
    // The app's executable: a file to copy, or else the text of a script.
    std::filesystem::path wrenfield;
    std::string wrenfieldScript = "#!/bin/sh\nexit 0\n";
    std::filesystem::path library;  // Contents/Frameworks/libMorvik.so
    std::filesystem::path helper;   // Contents/Resources/Helper/Sentrel
    std::filesystem::path engine;   // Contents/Resources/Helper/vpn-plovek
    bool sign = true;               // false: no signature anywhere
};

namespace bundle_detail {

inline void place(const std::filesystem::path& to, const std::filesystem::path& from, const std::string& otherwise,
                  mode_t mode) {
    std::filesystem::create_directories(to.parent_path());
    std::filesystem::remove(to);
    if (!from.empty()) {
        // Copied, not linked: the archive and the signatures need the bytes.
        std::filesystem::copy_file(from, to);
    } else {
        std::ofstream(to, std::ios::binary) << otherwise;
    }
    std::filesystem::permissions(to, static_cast<std::filesystem::perms>(mode));
}

}  // namespace bundle_detail

// Lays out `app` (a folder named VelkoVPN.app) as the install leaves it and
// signs each executable with its identifier, then the bundle: Info.plist,
// MacOS/Wrenfield, Frameworks/libMorvik.so, Resources/Helper/Sentrel and
// vpn-plovek, each with its detached ".sig" beside it.
inline void writeSignedApp(const std::filesystem::path& app, const AppBundle& contents, const CodeSigner& signer) {
    namespace fs = std::filesystem;
    fs::remove_all(app);
    const fs::path inside = app / "Contents";
    fs::create_directories(inside);
    bundle_detail::place(inside / "Info.plist", {},
                         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
                         "<key>CFBundleIdentifier</key><string>" +
                             contents.identifier +
                             "</string>\n"
                             "<key>CFBundleShortVersionString</key><string>" +
                             contents.version +
                             "</string>\n"
                             "<key>CFBundleExecutable</key><string>Wrenfield</string>\n</dict></plist>\n",
                         0644);
    struct Code {
        fs::path path;
        fs::path from;
        std::string placeholder;
        std::string_view identifier;
    };
    const Code code[] = {
        {inside / "MacOS" / "Wrenfield", contents.wrenfield, contents.wrenfieldScript, Brisko::Brand::bundleId},
        {inside / "Frameworks" / "libMorvik.so", contents.library, "libMorvik placeholder\n",
         Brisko::Brand::hostIdentifier},
        {inside / "Resources" / "Helper" / "Sentrel", contents.helper, "#!/bin/sh\nexit 0\n",
         Brisko::Brand::helperIdentifier},
        {inside / "Resources" / "Helper" / "vpn-plovek", contents.engine, "#!/bin/sh\nexit 0\n",
         Brisko::Brand::routingIdentifier},
    };
    for (const auto& item : code) {
        bundle_detail::place(item.path, item.from, item.placeholder, 0755);
        if (contents.sign) signer.sign(item.path, item.identifier);
    }
    if (contents.sign) signer.sign(app, contents.identifier);
}

// Zips a folder tree under its own name (VelkoVPN.app/...), with every
// entry's mode, links as links, members stored uncompressed.
inline void zipTree(const std::filesystem::path& folder, const std::filesystem::path& zip) {
    namespace fs = std::filesystem;
    ZipWriter writer(zip);
    const fs::path top = folder.filename();
    struct stat st {};
    ::lstat(folder.c_str(), &st);
    writer.folder(top.string() + "/", st.st_mode);
    std::vector<fs::path> entries;
    for (const auto& item : fs::recursive_directory_iterator(folder)) entries.push_back(item.path());
    std::sort(entries.begin(), entries.end());
    for (const auto& path : entries) {
        const std::string name = (top / fs::relative(path, folder)).string();
        if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot read " + path.string());
        if (S_ISDIR(st.st_mode)) {
            writer.folder(name + "/", st.st_mode);
        } else if (S_ISLNK(st.st_mode)) {
            writer.link(name, fs::read_symlink(path).string());
        } else {
            std::ifstream in(path, std::ios::binary);
            std::stringstream bytes;
            bytes << in.rdbuf();
            writer.add(name, bytes.str(), st.st_mode);
        }
    }
    writer.close();
}

inline std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// The update origin over loopback HTTPS with its own CA and feed key:
// serves Brand's macOS feed path ("/releases/velkovpn/updates/stable/
// macos.json") and each published archive at its manifest's URL. The
// helper and the host learn the origin, the CA and the feed key from
// environment() (in standin.env, a daemon's environment, or setenv).
//
// The product refuses an archive URL that names a port, so a feed whose
// archives are to be downloaded listens on 127.0.0.1:443: construct it in
// a private network namespace (SENTREL_ENTER_NETWORK_NAMESPACE, as root),
// where that port is the test's own. Port 0 takes a free port, for tests
// of the feed alone.
class UpdateFeedServer {
public:
    explicit UpdateFeedServer(const std::filesystem::path& folder, int port = 443)
        : certificates_((std::filesystem::create_directories(folder), folder)),
          server_(certificates_.certificateFile.c_str(), certificates_.keyFile.c_str()) {
        if (!server_.is_valid()) throw std::runtime_error("the feed server cannot start");
        server_.Get(R"(/releases/velkovpn/updates/(.*))",
                    [this](const httplib::Request& request, httplib::Response& response) {
                        std::lock_guard<std::mutex> hold(lock_);
                        ++requests_[request.path];
                        auto found = files_.find(request.path);
                        if (found == files_.end()) {
                            response.status = 404;
                            return;
                        }
                        response.set_content(found->second.bytes, found->second.type);
                    });
        if (port == 0) {
            port_ = server_.bind_to_any_port("127.0.0.1");
        } else if (server_.bind_to_port("127.0.0.1", port)) {
            port_ = port;
        }
        if (port_ <= 0) throw std::runtime_error("the feed server cannot bind");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~UpdateFeedServer() {
        server_.stop();
        thread_.join();
    }
    UpdateFeedServer(const UpdateFeedServer&) = delete;
    UpdateFeedServer& operator=(const UpdateFeedServer&) = delete;

    std::string origin() const {
        return port_ == 443 ? "https://127.0.0.1" : "https://127.0.0.1:" + std::to_string(port_);
    }
    std::string prefix() const { return origin() + "/releases/velkovpn/updates/"; }
    std::filesystem::path caFile() const { return certificates_.caFile; }
    std::string publicKey() const { return signer_.publicKey(); }
    // VELKO_UPDATE_ORIGIN, VELKO_UPDATE_CA_FILE and VELKO_UPDATE_PUBLIC_KEY lines.
    std::vector<std::string> environment() const {
        return {"VELKO_UPDATE_ORIGIN=" + origin(), "VELKO_UPDATE_CA_FILE=" + caFile().string(),
                "VELKO_UPDATE_PUBLIC_KEY=" + publicKey()};
    }

    // Serves the archive as `version` at prefix()/<version>/VelkoVPN.zip and
    // the feed naming it, and returns the signed update. `edit` may change
    // the manifest before it is signed (a wrong digest, an older version).
    Brisko::SignedUpdate publish(const std::filesystem::path& archive, const std::string& version,
                                 const std::function<void(Brisko::UpdateManifest&)>& edit = {}) {
        std::ifstream in(archive, std::ios::binary);
        std::stringstream read;
        read << in.rdbuf();
        const std::string bytes = read.str();
        // Built here, not from goodManifest(), which would fix this
        // process's download prefix before a test sets the origin.
        const auto now = Brisko::testing::unixNow();
        Brisko::UpdateManifest manifest;
        manifest.version = version;
        manifest.minimumVersion = "0.1.0";
        manifest.platform = "macos-universal";
        manifest.publishedAt = now - 100;
        manifest.expiresAt = now + 86'400;
        manifest.notes = {{"en", "Fixes"}, {"ru", "Исправления"}};
        manifest.url = prefix() + version + "/VelkoVPN.zip";
        manifest.size = static_cast<std::int64_t>(bytes.size());
        manifest.sha256 = sha256Hex(bytes);
        if (edit) edit(manifest);
        const auto update = signer_.signedManifest(manifest);
        std::lock_guard<std::mutex> hold(lock_);
        files_["/releases/velkovpn/updates/" + version + "/VelkoVPN.zip"] = {bytes, "application/zip"};
        files_["/releases/velkovpn/updates/stable/macos.json"] = {nlohmann::json(update).dump(), "application/json"};
        return update;
    }

    // How often a path ("/releases/velkovpn/updates/...") was asked for.
    int requests(const std::string& path) const {
        std::lock_guard<std::mutex> hold(lock_);
        auto found = requests_.find(path);
        return found == requests_.end() ? 0 : found->second;
    }

private:
    struct File {
        std::string bytes;
        std::string type;
    };
    Brisko::testing::TestCertificates certificates_;
    Brisko::testing::FeedSigner signer_;
    mutable std::mutex lock_;
    std::map<std::string, File> files_;
    std::map<std::string, int> requests_;
    httplib::SSLServer server_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace SentrelKit::testing
