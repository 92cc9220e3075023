// loadCryptoSystemConfig, apart from the rest of CryptoStart.cpp: a program
// that loads libcrypto only when it needs it (velko) links this entry through
// LazyCurl.cpp without bringing in a use of libcrypto at its start.
#include "platform/CryptoStart.h"

namespace platform {

namespace cryptostart {
std::atomic<void (*)()> configLoader{nullptr};
}  // namespace cryptostart

void loadCryptoSystemConfig() {
    if (auto load = cryptostart::configLoader.load(std::memory_order_acquire)) load();
}

}  // namespace platform
