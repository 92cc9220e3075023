#include "platform/CryptoStart.h"

#include <openssl/conf.h>
#include <openssl/crypto.h>

#include <mutex>

namespace platform {
namespace {

void loadSkippedConfig() {
    static std::once_flag loaded;
    std::call_once(loaded, [] {
        // As libcrypto's own start reads it: the default file (OPENSSL_CONF
        // where set), its default section, a missing file no error.
        OPENSSL_load_builtin_modules();
        CONF_modules_load_file(
            nullptr, nullptr,
            CONF_MFLAGS_DEFAULT_SECTION | CONF_MFLAGS_IGNORE_MISSING_FILE | CONF_MFLAGS_IGNORE_RETURN_CODES);
    });
}

}  // namespace

void startCryptoWithoutSystemConfig() {
    if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1)
        cryptostart::configLoader.store(&loadSkippedConfig, std::memory_order_release);
}

}  // namespace platform
