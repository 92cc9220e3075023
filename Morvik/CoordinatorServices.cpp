/*
 * Gives the coordinator's two neighbours their default behaviour and carries out the move of the
 * app bundle to the Trash. Defaults without a means to do the work raise an error, answer false or
 * do nothing, so a derived class overrides what it supports. For the Trash, `checkTrashMove` tests
 * beforehand what can be known and `trashBundle` does the move; both first go through
 * `trashFolder`. These steps block the calling thread, as their coroutines never suspend.
 */
#include "Morvik/CoordinatorServices.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>

#include "Brisko/TrashedApplication.h"
#include "Morvik/AppConnection.h"
#include "Morvik/AppCoordinator.h"
#include "Morvik/AuthSession.h"
#include "Morvik/CredentialVault.h"
#include "Morvik/KeychainWorker.h"
#include "Morvik/NativeError.h"
#include "platform/DetachedLaunch.h"
#include "platform/LoginItem.h"
#include "platform/SystemRoot.h"
#include "platform/TreeMove.h"
#include "platform/UniqueFd.h"
#include "platform/UrlOpener.h"
#include "platform/UserAccount.h"

namespace Morvik {

std::string_view toString(SystemIntegration::ExtensionState state) {
    // There is no default label, so a compiler can warn about an enumerator left out; the return
    // after the switch serves values outside the enum.
    switch (state) {
        case SystemIntegration::ExtensionState::unknown:
            return "unknown";
        case SystemIntegration::ExtensionState::activating:
            return "activating";
        case SystemIntegration::ExtensionState::approvalRequired:
            return "approvalRequired";
        case SystemIntegration::ExtensionState::ready:
            return "ready";
        case SystemIntegration::ExtensionState::failed:
            return "failed";
    }
    return "unknown";
}

asio::awaitable<void> AccountConnection::signOutSession(AppCoordinator& coordinator) {
    // The session comes through the virtual `authSession`, so an override is respected. The local
    // shared pointer keeps it alive while the sign-out is suspended, even if the coordinator drops
    // its own.
    std::shared_ptr<AuthSession> session = authSession(coordinator);
    if (!session) co_return;
    auto signingOut = session->signOut();
    co_await std::move(signingOut);
}

asio::awaitable<void> AccountConnection::deleteCredential(AppCoordinator& coordinator, std::string account) {
    // The job owns copies of both strings and opens the vault itself, so it reads nothing from the
    // coordinator while it runs on the keychain worker.
    struct Removal {
        std::string service;
        std::string account;
        void operator()() const { CredentialVault(std::nullopt, service).remove(account); }
    };
    Removal removal{coordinator.vaultService, std::move(account)};
    co_await coordinator.keychain().run(std::move(removal));
}

asio::awaitable<void> SystemIntegration::activateExtension() {
    throw NativeException(NativeError::approvalRequired);
    // Never reached, but it makes this function a coroutine: the error then arises when the result
    // is awaited, not at the call. The other refusing defaults end the same way.
    co_return;
}

asio::awaitable<bool> SystemIntegration::isFilterEnabled() { co_return false; }

asio::awaitable<void> SystemIntegration::setLaunchAtLogin(bool enabled) {
    if (enabled) {
        const auto executable = platform::currentExecutable();
        // Thrown before anything is registered, so the refresh below is skipped too.
        if (executable.empty()) throw NativeException(NativeError::serviceUnavailable);
        platform::LoginItem::registerItem(executable);
    } else {
        platform::LoginItem::unregister();
    }
    // Forced, since an unforced refresh may be dropped within 30 s of the last one and leave the
    // old login-item state cached.
    refreshStatus(true);
    co_return;
}

std::shared_ptr<AccountConnection> standardAccountConnection() { return std::make_shared<AppConnection>(); }

asio::awaitable<SignInCode> AccountConnection::browserSignIn(AppCoordinator&, bool) {
    throw NativeException(NativeError::serviceUnavailable);
    co_return SignInCode{};
}

asio::awaitable<DeviceIdentity> AccountConnection::deviceIdentity(AppCoordinator&, std::int64_t) {
    throw NativeException(NativeError::serviceUnavailable);
    co_return DeviceIdentity{};
}

std::shared_ptr<AuthSession> AccountConnection::authSession(AppCoordinator& coordinator) { return coordinator.session; }

void AccountConnection::receiveURL(AppCoordinator&, const std::string&) {}

// ---- what a system integration without the set-up or the update road does

asio::awaitable<void> SystemIntegration::installHelper() {
    throw NativeException(NativeError::serviceUnavailable);
    co_return;
}

asio::awaitable<void> SystemIntegration::uninstallHelper() {
    throw NativeException(NativeError::serviceUnavailable);
    co_return;
}

asio::awaitable<bool> SystemIntegration::helperUpdateRequired() { co_return false; }

asio::awaitable<void> SystemIntegration::removeGuard() { co_return; }

asio::awaitable<void> SystemIntegration::releaseAccount() {
    throw NativeException(NativeError::serviceUnavailable);
    co_return;
}

namespace {

// The Trash that the helper's removal job watches (Brisko/TrashedApplication.h),
// made private where a part of it is missing; answers its "files" folder.
std::filesystem::path trashFolder(const std::filesystem::path& home) {
    const auto files = Brisko::TrashedApplication::trashFiles(home);
    // The name "x" is a filler: only the folder that holds the records is wanted.
    const auto infos = Brisko::TrashedApplication::trashInfo(home, "x").parent_path();
    std::error_code error;
    // Parents come before children, because `create_directory` makes one level at a time.
    for (const auto& folder : {home / ".local", home / ".local" / "share", files.parent_path(), files, infos}) {
        // The link itself is examined, so a dangling link counts as present and is left to the
        // check below.
        if (std::filesystem::exists(std::filesystem::symlink_status(folder, error))) continue;
        std::filesystem::create_directory(folder, error);
        // Only folders made here become private (0700); existing ones keep their mode.
        if (!error) std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
        if (error) throw std::filesystem::filesystem_error("cannot make the Trash", folder, error);
    }
    // The three Trash folders must be real directories, as a link would send the bundle elsewhere.
    // `.local` and `share` may be links.
    for (const auto& folder : {files.parent_path(), files, infos}) {
        if (std::filesystem::is_symlink(folder, error) || !std::filesystem::is_directory(folder, error))
            throw std::filesystem::filesystem_error("the Trash is no folder", folder,
                                                    std::make_error_code(std::errc::not_a_directory));
    }
    return files;
}

}  // namespace

void checkTrashMove(const std::filesystem::path& bundle, const std::filesystem::path& home) {
    // Called for its effect: a Trash that cannot be made or used ends the check here.
    trashFolder(home);
    struct stat st {};
    // `lstat` does not follow links, so a link to an app folder fails the directory test below.
    if (::lstat(bundle.c_str(), &st) != 0)
        throw std::filesystem::filesystem_error("cannot read the app", bundle,
                                                std::error_code(errno, std::generic_category()));
    if (!S_ISDIR(st.st_mode))
        throw std::filesystem::filesystem_error("the app is no folder", bundle,
                                                std::make_error_code(std::errc::not_a_directory));
    // Taking the bundle out of its folder needs that folder's write right
    // (and, in a sticky folder, the bundle as the user's own).
    const auto parent = bundle.parent_path();
    struct stat folder {};
    // In a sticky folder (mode 1777) owned by user 0, user 1000 may take out their own bundle but
    // not one owned by user 1001, although the folder is writable.
    if (::stat(parent.c_str(), &folder) != 0 || ::access(parent.c_str(), W_OK | X_OK) != 0 ||
        ((folder.st_mode & S_ISVTX) != 0 && st.st_uid != ::geteuid() && folder.st_uid != ::geteuid()))
        throw std::filesystem::filesystem_error("cannot take the app out of its folder", parent,
                                                std::make_error_code(std::errc::permission_denied));
}

std::filesystem::path trashBundle(const std::filesystem::path& bundle, const std::filesystem::path& home) {
    const auto files = trashFolder(home);
    // Split so that the number lands before the extension: "Foo.app" is tried first, then "Foo
    // 2.app", "Foo 3.app", up to 999.
    const auto stem = bundle.stem().string();
    const auto extension = bundle.extension().string();
    // The path is made absolute because a relative one would mean nothing once the working
    // directory differs. The record does not depend on the chosen name, so one serves all
    // attempts.
    const auto record =
        Brisko::TrashedApplication::trashInfoRecord(std::filesystem::absolute(bundle), std::time(nullptr));
    std::error_code error;
    for (int n = 1; n < 1000; ++n) {
        const auto name = n == 1 ? stem + extension : stem + " " + std::to_string(n) + extension;
        const auto target = files / name;
        // The record claims the name, as freedesktop.org's Trash layout has it:
        // whoever creates it first owns that name.
        const auto info = Brisko::TrashedApplication::trashInfo(home, name);
        platform::UniqueFd claim(::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!claim) {
            // Only a taken name is worth another try; a full disk or a missing right would fail
            // for the next name as well.
            if (errno == EEXIST) continue;
            throw std::filesystem::filesystem_error("cannot write the Trash record", info,
                                                    std::error_code(errno, std::generic_category()));
        }
        // Uses the overload with an error code, so a failed clean-up cannot throw and hide the
        // error being reported.
        auto release = [&] { std::filesystem::remove(info, error); };
        // An item can lie in the Trash without a record. Its name is then taken although the claim
        // succeeded, so the claim is given back and the next number tried.
        if (std::filesystem::exists(std::filesystem::symlink_status(target, error))) {
            release();
            continue;
        }
        // A short write counts as failure. The record is flushed to disk before the bundle moves,
        // so the Trash entry knows its origin first.
        if (::write(claim.get(), record.data(), record.size()) != static_cast<ssize_t>(record.size()) ||
            ::fsync(claim.get()) != 0) {
            // Saved before `release`, whose file removal may overwrite errno.
            const std::error_code failure(errno == 0 ? EIO : errno, std::generic_category());
            release();
            throw std::filesystem::filesystem_error("cannot write the Trash record", info, failure);
        }
        claim.reset();
        // HOME may lie on another file system than the app: the move then
        // copies, and the app's folder goes only once the copy is whole. A
        // name that appeared meanwhile with content makes it fail.
        try {
            platform::TreeMove::move(bundle, target);
        } catch (...) {
            // Otherwise the record would describe an item that never arrived and keep its name
            // taken.
            release();
            throw;
        }
        return target;
    }
    throw std::filesystem::filesystem_error("the Trash has no free name", bundle,
                                            std::make_error_code(std::errc::file_exists));
}

asio::awaitable<void> SystemIntegration::prepareTrashMove(std::filesystem::path bundle, std::filesystem::path home) {
    checkTrashMove(bundle, home);
    co_return;
}

asio::awaitable<void> SystemIntegration::moveToTrash(std::filesystem::path bundle, std::filesystem::path home) {
    // The new location is dropped here; a caller that needs it uses `trashBundle` directly.
    trashBundle(bundle, home);
    co_return;
}

bool SystemIntegration::openURL(const std::string& url) { return platform::openWebURL(url); }

asio::awaitable<void> SystemIntegration::checkForUpdate(AppCoordinator&) {
    throw NativeException(NativeError::serviceUnavailable);
    co_return;
}

asio::awaitable<void> SystemIntegration::stageUpdate(AppCoordinator&) {
    throw NativeException(NativeError::serviceUnavailable);
    co_return;
}

// Answers instead of raising, unlike the two update members above, so start-up can ask without
// handling an error.
asio::awaitable<bool> SystemIntegration::autoApplyUpdateAtStartup(AppCoordinator&, std::string) { co_return false; }

}  // namespace Morvik
