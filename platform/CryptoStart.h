#pragma once
// How a program starts libcrypto. By default libcrypto reads the system's
// configuration file at its first use (on Debian a millisecond of the first
// signature check or hash of a new process): that file holds only the
// system's TLS defaults (protocol versions, ciphers) for libssl. A program
// whose checks are its first use of libcrypto, and whose only TLS is
// libcurl's (loaded on first use, platform/lazy/LazyCurl.cpp), calls
// startCryptoWithoutSystemConfig first thing in main; LazyCurl then reads
// that file before libcurl is loaded (loadCryptoSystemConfig), so its TLS
// keeps the system's settings. A program that uses TLS otherwise calls
// neither and keeps libcrypto's default.
//
// Thread-safe; both are idempotent and fail quietly (libcrypto's defaults,
// as a missing configuration file gives them).
#include <atomic>

namespace platform {

// First thing in main, before any use of libcrypto: it is then started
// without reading the configuration file. Never in a program that links
// libcurl or libssl itself (their TLS would lose the system's settings).
void startCryptoWithoutSystemConfig();

// Reads the system's configuration file into libcrypto where
// startCryptoWithoutSystemConfig kept it from being read; else nothing
// (libcrypto reads it itself at first use).
void loadCryptoSystemConfig();

namespace cryptostart {
// What loadCryptoSystemConfig runs: set by startCryptoWithoutSystemConfig.
extern std::atomic<void (*)()> configLoader;
}  // namespace cryptostart

}  // namespace platform
