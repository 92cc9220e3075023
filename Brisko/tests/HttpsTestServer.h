/*
 * Creates a two-step certificate chain with OpenSSL, writes it as PEM files and runs an httplib
 * server with it on a background thread. TestCertificates must be constructed first, because the
 * server loads its certificate and key from those files in its constructor. A test then adds
 * handlers through routes() and gives its client origin() and caFile. Destruction raises a flag
 * that handlers can poll, stops the loop and joins the thread.
 */
#pragma once
// A loopback HTTPS server for transfer tests. Its certificate chain is made
// at test time: a throw-away CA, and a server certificate for 127.0.0.1 and
// localhost signed by it. Clients trust the CA file; nothing turns
// verification off.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <httplib.h>

namespace Brisko::testing {

class TestCertificates {
public:
    // The folder must exist already, since fopen does not create it. The CA's private key is not
    // written out and ends with this constructor, so no further certificate can be signed by this
    // CA.
    explicit TestCertificates(const std::filesystem::path& folder)
        : caFile(folder / "ca.pem"), certificateFile(folder / "server.pem"), keyFile(folder / "server-key.pem") {
        auto caKey = makeKey();
        // A null issuer makes the certificate its own issuer, signed with its own key.
        auto ca = makeCertificate(caKey.get(), nullptr, caKey.get(), "Velko Test CA", true);
        auto serverKey = makeKey();
        // Carries the server's public key but is signed with the CA's private key, which is what
        // lets a client that trusts caFile accept it.
        auto server = makeCertificate(serverKey.get(), ca.get(), caKey.get(), "127.0.0.1", false);
        writeCertificate(caFile, ca.get());
        writeCertificate(certificateFile, server.get());
        // The key is written without a cipher, so the server can load it without a passphrase. The
        // stream is closed, and so flushed, when the constructor ends.
        std::unique_ptr<FILE, decltype(&fclose)> out(fopen(keyFile.c_str(), "w"), fclose);
        if (!out || PEM_write_PrivateKey(out.get(), serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
            throw std::runtime_error("cannot write the test key");
    }

    std::filesystem::path caFile, certificateFile, keyFile;

private:
    using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
    using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

    static Key makeKey() {
        Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
        if (!key) throw std::runtime_error("cannot make a test key");
        return key;
    }

    static void extend(X509* certificate, X509* issuer, int nid, const char* value) {
        X509V3_CTX context;
        // Without an issuer the certificate fills both roles in the context, as a self-signed one
        // needs.
        X509V3_set_ctx(&context, issuer ? issuer : certificate, certificate, nullptr, nullptr, 0);
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        if (!extension) throw std::runtime_error("cannot make a certificate extension");
        // Adds a copy at the end of the list, so the extension is still owned here and must be
        // freed.
        X509_add_ext(certificate, extension, -1);
        X509_EXTENSION_free(extension);
    }

    static Certificate makeCertificate(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, const char* name, bool ca) {
        // Shared by all chains of the process: the first gets 1 and 2, the next 3 and 4. The CAs
        // share one name, and clients may reject two certificates with the same issuer and serial
        // number.
        static std::atomic<long> serial{1};
        Certificate certificate(X509_new(), X509_free);
        // The field counts from zero, so 2 means X.509 version 3, the version that allows
        // extensions.
        X509_set_version(certificate.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial++);
        // Valid from an hour ago until a day from now, so a small clock difference does not
        // matter.
        X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
        X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86'400);
        X509_set_pubkey(certificate.get(), key);
        X509_NAME* subject = X509_get_subject_name(certificate.get());
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1, -1,
                                   0);
        // The name is copied, so the subject must be filled in before this line; otherwise a
        // self-signed certificate would get an empty issuer.
        X509_set_issuer_name(certificate.get(), issuer ? X509_get_subject_name(issuer) : subject);
        if (ca) {
            extend(certificate.get(), issuer, NID_basic_constraints, "critical,CA:TRUE");
            extend(certificate.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
            // Hashes the public key set above. The server certificate's authority key identifier
            // is taken from this extension, so the CA has to carry it and be made first.
            extend(certificate.get(), issuer, NID_subject_key_identifier, "hash");
        } else {
            extend(certificate.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
            extend(certificate.get(), issuer, NID_key_usage, "critical,digitalSignature");
            extend(certificate.get(), issuer, NID_ext_key_usage, "serverAuth");
            // origin() uses the numeric address, and clients match that against an IP entry, not
            // against a DNS name or the common name.
            extend(certificate.get(), issuer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
            extend(certificate.get(), issuer, NID_authority_key_identifier, "keyid");
        }
        // Signing comes last because the signature covers the fields and extensions set above. The
        // call returns the signature's size, so 0 means failure.
        if (X509_sign(certificate.get(), issuerKey, EVP_sha256()) == 0)
            throw std::runtime_error("cannot sign a test certificate");
        return certificate;
    }

    static void writeCertificate(const std::filesystem::path& file, X509* certificate) {
        std::unique_ptr<FILE, decltype(&fclose)> out(fopen(file.c_str(), "w"), fclose);
        if (!out || PEM_write_X509(out.get(), certificate) != 1)
            throw std::runtime_error("cannot write a test certificate");
    }
};

// Serves on 127.0.0.1 at a free port until destroyed. Handlers that wait
// must watch stopping() so the server can end.
class HttpsTestServer {
public:
    explicit HttpsTestServer(const TestCertificates& certificates)
        : server_(certificates.certificateFile.c_str(), certificates.keyFile.c_str()) {
        if (!server_.is_valid()) throw std::runtime_error("the test HTTPS server cannot start");
        // Binds on the calling thread, so the port is known when the constructor returns and a
        // failure can still be thrown before a thread exists that needs joining.
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("the test HTTPS server cannot bind");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() is lost on a server whose loop has not started yet.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~HttpsTestServer() {
        // The flag goes up first so that waiting handlers can return; join() would otherwise wait
        // for them without end.
        stopping_ = true;
        server_.stop();
        thread_.join();
    }

    // The server is already listening by the time a test can call this, so handlers have to be
    // registered before the first request is sent.
    httplib::Server& routes() { return server_; }
    std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
    bool stopping() const { return stopping_; }

private:
    httplib::SSLServer server_;
    int port_ = 0;
    // Written by the destroying thread while handlers read it on the server's threads, hence
    // atomic.
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace Brisko::testing
