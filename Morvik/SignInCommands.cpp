// The coordinator's sign-in commands: signIn and switchAccount through the
// browser, admit, and the promo code's redemption.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "Morvik/AppConnection.h"
#include "Morvik/AppCoordinator.h"
#include "Morvik/AuthSession.h"
#include "Morvik/ControlAPI.h"
#include "Morvik/ControlFailure.h"
#include "Morvik/NativeError.h"
#include "Morvik/ServiceTransport.h"

namespace Morvik {

asio::awaitable<void> AppCoordinator::signIn(HostAction action, bool switching) {
    if (switching) {
        // The nested sign-out runs without an admission or records of its own.
        HostAction leaving;
        leaving.operation = HostAction::Operation::signOut;
        auto signingOut = perform(std::move(leaving));
        co_await std::move(signingOut);
        preferences.pendingPromo.reset();
        savePreferences();
    }

    // 1. The action's promo code: a malformed one changes nothing, an empty
    // one clears the saved code, none keeps it.
    if (action.promoCode) {
        std::optional<std::string> code;
        if (!action.promoCode->empty()) code = normalizePromoCode(*action.promoCode);
        AppPreferences copy = preferences;
        copy.pendingPromo = code;
        copy.save(defaults_);
        preferences = std::move(copy);
    }

    // 2. Signed in already: only the account is read again.
    if (credential) {
        auto refreshing = refreshAccount();
        co_await std::move(refreshing);
        co_return;
    }

    // 3 to 5. The browser, anchored to the app's window.
    auto authSession = login->authSession(*this);
    if (!authSession) throw NativeException(NativeError::serviceUnavailable);
    auto browsing = login->browserSignIn(*this, switching);
    const SignInCode answer = co_await std::move(browsing);
    // 6. A superseding action ends the command here.
    co_await checkCancellation();

    // 7 to 10. The session, its service client and this device's identity.
    auto exchanging = authSession->signIn(answer.code, answer.verifier);
    credential = co_await std::move(exchanging);
    if (!credential) throw NativeException(NativeError::signInRequired);
    state.username = credential->username;
    // The service transport is the control transport: 12 s per request,
    // 20 s per exchange, no cookies.
    api = std::make_shared<ControlAPI>(*runtime_, credential->userID, *authSession, ControlAPI::serviceURL(),
                                       makeServiceTransport(), wallClock_);
    auto reading = login->deviceIdentity(*this, credential->userID);
    identity = co_await std::move(reading);

    // 11 and 12. The account, then a code the user entered before signing in.
    auto refreshing = refreshAccount();
    co_await std::move(refreshing);
    if (preferences.pendingPromo && state.access != "active") {
        auto redeeming = redeemPromoCode(*preferences.pendingPromo);
        co_await std::move(redeeming);
        updatePhase();
        co_return;
    }
    if (state.access == "active") {
        preferences.pendingPromo.reset();
        savePreferences();
    }
    updatePhase();
}

asio::awaitable<void> AppCoordinator::admit() {
    auto refreshing = refreshAccount();
    co_await std::move(refreshing);
    updatePhase();
}

asio::awaitable<void> AppCoordinator::redeemPromo(HostAction action) {
    if (!action.promoCode) throw ControlException(ControlFailure::invalid_request);
    auto redeeming = redeemPromoCode(*action.promoCode);
    co_await std::move(redeeming);
    updatePhase();
}

}  // namespace Morvik
