/*
 * Issues a short-lived certificate chain for tests: a self-signed CA and a server certificate
 * signed with the CA's key. Both start in newCertificate, then receive their issuer and
 * extensions, and are signed last, because the signature covers everything set before it. The CA
 * must be complete first, since the server certificate takes its issuer name and key identifier
 * from it. Failures caught by check become std::runtime_error.
 */
#include "api/runtime/testing/TestCertificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <stdexcept>

namespace api::testing {

void X509Free::operator()(X509* certificate) const { X509_free(certificate); }
void KeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificates: ") + what + " failed");
}

PrivateKey newKey() {
    PrivateKey key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // "hash" and "keyid" values are computed from the certificates given here: the first from the
    // subject's public key, the second from the issuer's key identifier. Both must be in place
    // before the call.
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    check(extension != nullptr, "certificate extension");
    bool added = X509_add_ext(certificate, extension, -1) == 1;
    // X509_add_ext stores a copy, so the extension is freed here on success and failure alike,
    // before check can throw.
    X509_EXTENSION_free(extension);
    check(added, "adding an extension");
}

Certificate newCertificate(const std::string& commonName, EVP_PKEY* key) {
    Certificate certificate(X509_new());
    check(certificate != nullptr, "certificate allocation");
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(certificate.get(), 2);
    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial) == 1, "serial number");
    // Clearing the top bit keeps the serial number within 16 bytes; DER would otherwise put a zero
    // byte in front to mark it as positive.
    serial[0] &= 0x7f;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    check(number != nullptr, "serial number");
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
    BN_free(number);
    // Starting an hour in the past tolerates a peer whose clock runs slightly behind. The
    // certificate expires 24 hours from now.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600);
    // This pointer belongs to the certificate, so the entry is added in place and the name must
    // not be freed.
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    check(X509_set_pubkey(certificate.get(), key) == 1, "public key");
    return certificate;
}

std::string toPem(X509* certificate) {
    BIO* bio = BIO_new(BIO_s_mem());
    check(bio != nullptr && PEM_write_bio_X509(bio, certificate) == 1, "PEM writing");
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    // `data` points into the BIO's own buffer and has no terminating zero, so the text is copied
    // by length before the BIO is freed.
    std::string pem(data, std::size_t(length));
    BIO_free(bio);
    return pem;
}

}  // namespace

IssuedCertificates issueTestCertificates(const std::vector<std::string>& names) {
    IssuedCertificates out;
    out.caKey = newKey();
    out.caCertificate = newCertificate("VelkoVPN test CA", out.caKey.get());
    X509* ca = out.caCertificate.get();
    // Issuer and subject are the same name, which together with signing by its own key makes this
    // a self-signed root.
    X509_set_issuer_name(ca, X509_get_subject_name(ca));
    // A path length of 0 lets this CA sign end certificates such as the server's, but no further
    // CA below it.
    addExtension(ca, ca, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    addExtension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(ca, ca, NID_subject_key_identifier, "hash");
    check(X509_sign(ca, out.caKey.get(), EVP_sha256()) > 0, "CA signature");
    out.caCertificatePem = toPem(ca);

    out.serverKey = newKey();
    out.serverCertificate = newCertificate(names.empty() ? "localhost" : names.front(), out.serverKey.get());
    X509* server = out.serverCertificate.get();
    X509_set_issuer_name(server, X509_get_subject_name(ca));
    std::string alternativeNames;
    for (const auto& n : names) {
        in_addr address{};
        in6_addr address6{};
        bool isAddress = inet_pton(AF_INET, n.c_str(), &address) == 1 || inet_pton(AF_INET6, n.c_str(), &address6) == 1;
        if (!alternativeNames.empty()) alternativeNames += ",";
        alternativeNames += (isAddress ? "IP:" : "DNS:") + n;
    }
    // With no names given the extension is left out, and "localhost" stands only in the common
    // name.
    if (!alternativeNames.empty()) addExtension(server, ca, NID_subject_alt_name, alternativeNames);
    addExtension(server, ca, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(server, ca, NID_key_usage, "critical,digitalSignature");
    addExtension(server, ca, NID_ext_key_usage, "serverAuth");
    // Copies the CA's subject key identifier, so that extension must already be on the CA
    // certificate; "always" makes a missing one an error.
    addExtension(server, ca, NID_authority_key_identifier, "keyid:always");
    check(X509_sign(server, out.caKey.get(), EVP_sha256()) > 0, "server signature");
    return out;
}

}  // namespace api::testing
