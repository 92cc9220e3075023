#pragma once
// A certificate authority made at test time and a server certificate that it
// issues, for the loopback HTTPS service of the tests.

#include <memory>
#include <string>
#include <vector>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace api::testing {

struct X509Free {
    void operator()(X509* certificate) const;
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const;
};
using Certificate = std::unique_ptr<X509, X509Free>;
using PrivateKey = std::unique_ptr<EVP_PKEY, KeyFree>;

struct IssuedCertificates {
    Certificate caCertificate;
    PrivateKey caKey;
    std::string caCertificatePem;
    Certificate serverCertificate;
    PrivateKey serverKey;
};

// A fresh P-256 CA and a server certificate for `names` (DNS names, IPv4
// addresses in dotted form or IPv6 addresses in their text form), valid from an hour ago for a day.
// Throws std::runtime_error when OpenSSL fails.
IssuedCertificates issueTestCertificates(const std::vector<std::string>& names);

}  // namespace api::testing
