#include "platform/CryptoStart.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <fstream>

#include "platform/tests/TempFolder.h"

namespace {

// Whether libcrypto's default context finds SHA-256 under its properties.
bool sha256Found() {
    EVP_MD* found = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_free(found);
    return found != nullptr;
}

}  // namespace

// A configuration file that only FIPS code be used makes SHA-256 unfindable
// here (no FIPS module): it shows whether the file was read.
TEST(CryptoStart, TheSystemConfigIsSkippedAtStartAndReadBeforeTls) {
    platform::testing::TempFolder folder;
    const auto config = folder / "openssl.cnf";
    std::ofstream(config) << "openssl_conf = init\n[init]\nalg_section = algorithms\n"
                             "[algorithms]\ndefault_properties = fips=yes\n";
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv("OPENSSL_CONF", config.c_str(), 1);
        platform::startCryptoWithoutSystemConfig();
        const bool skipped = sha256Found();
        platform::loadCryptoSystemConfig();
        const bool read = !sha256Found();
        ::_exit((skipped ? 0 : 1) | (read ? 0 : 2));
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: read at start, 2: not read before TLS";
}
