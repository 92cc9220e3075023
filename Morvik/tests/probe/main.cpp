// The app as the cleanup after the Trash sees it, for the end-to-end test:
// placed as the Wrenfield of a bundle, run as the user.
//
//   probe cleanup            exits with morvik_cleanup_after_trash()
//   probe cleanup-thread     the same, called from a second thread
//   probe seed USERID        stores a session credential and a device
//                            identity for USERID in the vault
//   probe vault USERID       prints "session" and "device" for the items
//                            still stored, one a line
//   probe instance AFTER     another instance: writes "ready" to standard
//                            output, then on SIGTERM exits AFTER ms later;
//                            "never" ignores SIGTERM
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <iostream>
#include <string>
#include <thread>

#include "Morvik/Credential.h"
#include "Morvik/CredentialVault.h"
#include "Morvik/DeviceIdentity.h"
#include "Morvik/Morvik.h"

namespace {

volatile std::sig_atomic_t terminated = 0;

void onTerminate(int) { terminated = 1; }

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "cleanup") return morvik_cleanup_after_trash();
    if (mode == "cleanup-thread") {
        int code = -1;
        std::thread([&] { code = morvik_cleanup_after_trash(); }).join();
        return code;
    }
    if ((mode == "seed" || mode == "vault") && argc > 2) {
        const std::int64_t user = std::stoll(argv[2]);
        Morvik::CredentialVault vault;
        if (mode == "seed") {
            Morvik::Credential credential;
            credential.userID = user;
            credential.username = "someone@example.com";
            credential.accessToken = "access";
            credential.refreshToken = "refresh";
            vault.save(credential, Morvik::CredentialVault::sessionAccount);
            (void)vault.deviceIdentity(user);
            return 0;
        }
        if (vault.load<Morvik::Credential>(Morvik::CredentialVault::sessionAccount)) std::cout << "session\n";
        if (vault.load<Morvik::DeviceIdentity>(Morvik::CredentialVault::deviceAccount(user))) std::cout << "device\n";
        return 0;
    }
    if (mode == "instance" && argc > 2) {
        const std::string after = argv[2];
        std::signal(SIGTERM, after == "never" ? SIG_IGN : onTerminate);
        std::cout << "ready" << std::endl;
        while (!terminated) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(after)));
        return 0;
    }
    std::cerr << "usage: probe cleanup | cleanup-thread | seed USER | vault USER | instance MS|never\n";
    return 2;
}
