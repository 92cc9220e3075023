// The page's error catalogue: a reported code becomes a bilingual sentence that says
// what happened and what to do. No surface shows a raw code.

// [key, statusCode, recovery, retryable, en, ru, code (only where it differs from the key)]
const rows = [
  // retry, retryable
  ["updateUnavailable", null, "retry", true, "Couldn’t check for updates right now. Try again later.", "Сейчас не удалось проверить обновления. Попробуйте позже."],
  ["updateInvalid", null, "retry", true, "The downloaded update didn’t pass its checks and wasn’t installed. Try again later.", "Загруженное обновление не прошло проверку и не установлено. Попробуйте позже."],
  ["updateFailed", null, "retry", true, "The update couldn’t be installed. Try again; your current version keeps working.", "Не удалось установить обновление. Попробуйте снова — текущая версия продолжит работать."],
  ["updateRolledBack", null, "retry", true, "The update didn’t finish, so Velko went back to the previous version. Try again later.", "Обновление не завершилось, и Велко вернулся к прежней версии. Попробуйте позже."],
  ["updateNeedsSpace", null, "retry", true, "There isn’t enough free disk space for the update. Free some space and try again.", "Для обновления не хватает места на диске. Освободите место и попробуйте снова."],
  ["conflictingNetwork", null, "retry", true, "Another VPN or network tool is in the way. Turn it off and try again.", "Мешает другой VPN или сетевая программа. Выключите её и попробуйте снова."],
  ["networkUnavailable", null, "retry", true, "No internet. Check Wi‑Fi or your cable.", "Нет интернета. Проверьте Wi‑Fi или кабель."],
  ["dnsUnavailable", null, "retry", true, "Velko couldn’t verify DNS, which finds websites by name. The connection is not confirmed.", "Велко не смог проверить DNS — службу поиска сайтов по имени. Подключение не подтверждено."],
  ["routingFailed", null, "retry", true, "VPN couldn’t start on this device. Try again or contact support.", "Не удалось запустить VPN на этом устройстве. Попробуйте снова или напишите в поддержку."],
  ["systemProxyActive", null, "retry", true, "A system proxy is set and blocks the connection. Turn it off and try again.", "В системе включён прокси, и он мешает подключению. Выключите его и попробуйте снова."],
  ["authenticationUnavailable", null, "retry", true, "Sign-in isn’t available right now. Try again in a moment.", "Вход сейчас недоступен. Попробуйте чуть позже."],
  ["authenticationTimedOut", null, "retry", true, "Sign-in took too long. Try again.", "Вход занял слишком много времени. Попробуйте снова."],
  ["serviceUnavailable", null, "retry", true, "Couldn’t reach the service needed for this action. Try again; if it keeps failing, contact support.", "Не удалось связаться со службой для этого действия. Попробуйте снова; если ошибка повторяется, напишите в поддержку."],
  ["vlessUnavailable", null, "retry", true, "The backup channel isn’t available right now. Try again or choose Auto.", "Резервный канал сейчас недоступен. Попробуйте снова или выберите «Авто»."],
  ["unavailable", 503, "retry", true, "The service is briefly unavailable. Try again in a minute.", "Сервис ненадолго недоступен. Попробуйте через минуту."],
  ["node_unavailable", 503, "retry", true, "The VPN server is busy right now. Try again in a minute.", "VPN-сервер сейчас занят. Попробуйте через минуту."],
  ["invalidResponse", null, "retry", true, "Couldn’t read the service response. Try again or update the app if this keeps happening.", "Не удалось прочитать ответ сервиса. Попробуйте снова или обновите приложение, если ошибка повторяется."],
  ["api_unreachable", null, "retry", true, "Couldn’t reach the Velko service. Check your internet and try again.", "Не удалось связаться с сервисом Велко. Проверьте интернет и попробуйте снова."],
  ["invalid_response", null, "retry", true, "Couldn’t read the service response. Try again or update the app if this keeps happening.", "Не удалось прочитать ответ сервиса. Попробуйте снова или обновите приложение, если ошибка повторяется."],
  ["setupTimedOut", null, "retry", true, "Setup took too long. Try again.", "Настройка заняла слишком много времени. Попробуйте снова."],
  ["operationTimedOut", null, "retry", true, "That took too long. Try again.", "Действие заняло слишком много времени. Попробуйте снова."],
  ["setupFailed", null, "retry", true, "Setup didn’t finish. Try again; if it keeps failing, contact support.", "Настройка не завершилась. Попробуйте снова; если ошибка повторяется, напишите в поддержку."],
  ["invite_invalid", null, "retry", true, "This invite didn’t work. Check it and try again.", "Приглашение не сработало. Проверьте его и попробуйте снова."],
  ["admissions_paused", null, "retry", true, "New sign-ups are paused for now. Try again later.", "Регистрация пока приостановлена. Попробуйте позже."],
  ["capacity", 503, "retry", true, "The servers are full right now. Try again in a few minutes.", "Серверы сейчас заполнены. Попробуйте через несколько минут."],
  ["rate_limited", 429, "retry", true, "Too many attempts. Wait a minute and try again.", "Слишком много попыток. Подождите минуту и попробуйте снова."],
  ["storageUnavailable", null, "retry", true, "Velko couldn’t save its settings. Check free disk space and try again.", "Велко не смог сохранить настройки. Проверьте место на диске и попробуйте снова."],
  ["tunnelStartFailed", null, "retry", true, "The VPN connection couldn’t start. Try again.", "Не удалось запустить VPN-подключение. Попробуйте снова."],
  ["sessionRefreshed", null, "retry", true, "Your session was renewed. Try the action again.", "Сеанс обновлён. Повторите действие."],
  ["team_unavailable", 503, "retry", true, "Team billing isn’t available right now. Try again later.", "Оплата для команды сейчас недоступна. Попробуйте позже."],
  ["unknown_error", null, "retry", true, "Couldn’t complete the action. Try again; if it keeps failing, contact support.", "Не удалось завершить действие. Попробуйте снова; если ошибка повторяется, напишите в поддержку."],
  // retry, not retryable
  ["windowsRegistryCorrupt", null, "retry", false, "Windows network settings are damaged. Restart the computer and try again.", "Сетевые настройки Windows повреждены. Перезагрузите компьютер и попробуйте снова."],
  // edit_input
  ["promo_invalid", 403, "edit_input", false, "This promo code wasn’t found. Check it or ask the sender for another code.", "Такой промокод не найден. Проверьте его или попросите отправителя прислать другой."],
  ["appNotFound", null, "edit_input", false, "This isn’t an app. Choose an app.", "Это не приложение. Выберите приложение."],
  ["systemAppNotAllowed", null, "edit_input", false, "System components can’t be excluded from the VPN.", "Системные компоненты нельзя исключить из VPN."],
  ["ownAppNotAllowed", null, "edit_input", false, "Velko itself cannot be excluded from the VPN.", "Нельзя исключить из VPN сам Велко."],
  ["tooManyApps", null, "edit_input", false, "You can add up to 64 apps. Remove some first.", "Можно добавить не больше 64 приложений. Удалите лишние."],
  ["unsupportedAppPath", null, "edit_input", false, "This app can’t be excluded. Choose an app from your Applications folder.", "Это приложение нельзя исключить. Выберите приложение из папки «Программы»."],
  ["invalid_request", 400, "edit_input", false, "Something in the request wasn’t right. Check what you entered and try again.", "Что-то в запросе не так. Проверьте введённые данные и попробуйте снова."],
  ["duplicate_domain", null, "edit_input", false, "This domain is already in the list. Edit its existing row.", "Домен уже есть в списке. Измените существующую строку."],
  ["too_many_domains", null, "edit_input", false, "The list can contain up to 128 domains.", "В списке может быть до 128 доменов."],
  ["invalid_domain", null, "edit_input", false, "This doesn’t look like a website address. Enter a domain such as example.com.", "Это не похоже на адрес сайта. Введите домен, например example.com."],
  ["promo_format", 400, "edit_input", false, "Enter 6–64 Latin letters, numbers, hyphens or underscores.", "Введите от 6 до 64 латинских букв, цифр, дефисов или знаков подчёркивания.", "invalid_request"],
  ["promo_exists", 409, "edit_input", false, "This promo code already exists. Choose another one.", "Такой промокод уже существует. Выберите другой."],
  ["team_invite_invalid", 404, "edit_input", false, "This team invite wasn’t found. Check the link or ask for a new one.", "Приглашение в команду не найдено. Проверьте ссылку или попросите новую."],
  ["team_seats_in_use", 409, "edit_input", false, "More seats are in use than that limit. Remove members first.", "Занято больше мест, чем этот лимит. Сначала удалите участников."],
  // contact_support
  ["promo_not_eligible", 409, "contact_support", false, "This promo code can’t be used on your account. Contact support if you think it should.", "Этот промокод нельзя применить к вашему аккаунту. Напишите в поддержку, если считаете это ошибкой."],
  ["forbidden", 403, "contact_support", false, "This action isn’t allowed for your account. Contact support.", "Это действие недоступно для вашего аккаунта. Напишите в поддержку."],
  ["billing_unavailable", 503, "contact_support", false, "Payments aren’t available right now. Contact support.", "Оплата сейчас недоступна. Напишите в поддержку."],
  ["billing_configuration", 503, "contact_support", false, "Payments aren’t set up correctly. Contact support.", "Оплата настроена неправильно. Напишите в поддержку."],
  ["billing_checkout_recovery", 503, "contact_support", false, "Your payment needs a manual check. Contact support.", "Платёж нужно проверить вручную. Напишите в поддержку."],
  ["billing_reconciliation", 503, "contact_support", false, "Your payment is still being matched to your account. Contact support if this lasts.", "Платёж ещё сверяется с аккаунтом. Напишите в поддержку, если это затянется."],
  ["invalid_signature", 400, "contact_support", false, "The payment confirmation couldn’t be verified. Contact support.", "Не удалось проверить подтверждение платежа. Напишите в поддержку."],
  ["billing_mode", 400, "contact_support", false, "This kind of payment isn’t available for your account. Contact support.", "Такой способ оплаты недоступен для вашего аккаунта. Напишите в поддержку."],
  ["suspended", 403, "contact_support", true, "Your account is suspended. Contact support to sort it out.", "Аккаунт заблокирован. Напишите в поддержку, чтобы разобраться."],
  // refresh
  ["conflict", 409, "refresh", true, "Something changed meanwhile. Refresh and try again.", "Пока вы это делали, что-то изменилось. Обновите и попробуйте снова."],
  ["not_found", 404, "refresh", true, "This wasn’t found any more. Refresh and try again.", "Это больше не найдено. Обновите и попробуйте снова."],
  ["tunnelTimedOut", null, "refresh", true, "The VPN connection didn’t answer in time. Try again.", "VPN-подключение не ответило вовремя. Попробуйте снова."],
  ["team_full", 409, "refresh", true, "All team seats are taken. Refresh and try again.", "Все места в команде заняты. Обновите и попробуйте снова."],
  ["team_inactive", 409, "refresh", true, "The team subscription isn’t active. Refresh and try again.", "Подписка команды неактивна. Обновите и попробуйте снова."],
  ["promo_already_redeemed", 409, "refresh", false, "This promo code has already been used.", "Этот промокод уже использован."],
  ["billing_pending", 409, "refresh", false, "Your payment is still being processed. Check again in a minute.", "Платёж ещё обрабатывается. Проверьте через минуту."],
  ["team_exists", 409, "refresh", false, "A team subscription already exists for this account.", "У этого аккаунта уже есть командная подписка."],
  ["team_not_found", 404, "refresh", false, "This team wasn’t found. Refresh and try again.", "Команда не найдена. Обновите и попробуйте снова."],
  // install
  ["updateRepairRequired", null, "install", false, "Download the installer from the Velko VPN website and run it over the existing app. Your account and settings are kept.", "Скачайте установщик с сайта Велко VPN и запустите его поверх приложения. Аккаунт и настройки сохранятся."],
  ["installationCorrupt", null, "install", false, "Velko’s files are damaged. Install the app again from the Velko VPN website.", "Файлы Велко повреждены. Установите приложение заново с сайта Велко VPN."],
  ["installationRequired", null, "install", false, "Move Велко VPN to your Applications folder and open it from there.", "Переместите Велко VPN в папку «Программы» и откройте оттуда."],
  ["setupSignatureInvalid", null, "install", false, "Velko’s helper isn’t signed as expected. Install the app again from the Velko VPN website.", "Подпись помощника Велко не совпадает. Установите приложение заново с сайта Велко VPN."],
  // none
  ["cancelled", null, "none", false, "Cancelled.", "Отменено."],
  ["promo_unlimited_access", 409, "none", false, "Your access has no expiry date, so this code won’t add time. It hasn’t been used.", "У вас бессрочный доступ, поэтому этот код не добавит времени. Промокод не использован.", "promo_not_eligible"],
  ["physicalDeviceRequired", null, "none", false, "Velko works only on a real computer, not in a virtual machine.", "Велко работает только на настоящем компьютере, не в виртуальной машине."],
  ["team_owner_cannot_leave", 409, "none", false, "The team owner can’t be removed from the team.", "Владельца нельзя удалить из команды."],
  // another_code
  ["promo_expired", 403, "another_code", false, "This promo code has expired. Ask the sender for a new code.", "Срок активации этого промокода истёк. Попросите отправителя прислать новый.", "promo_invalid"],
  ["promo_disabled", 403, "another_code", false, "This promo code has been switched off. Ask the sender for a new code.", "Этот промокод отключён. Попросите отправителя прислать новый.", "promo_invalid"],
  ["promo_exhausted", 403, "another_code", false, "This promo code has been used up. Ask the sender for a new code.", "Этот промокод уже исчерпан. Попросите отправителя прислать новый.", "promo_invalid"],
  // sign_in
  ["signInRequired", null, "sign_in", false, "Please sign in again.", "Войдите в аккаунт ещё раз."],
  ["unauthorized", 401, "sign_in", false, "Please sign in again.", "Войдите в аккаунт ещё раз."],
  ["device_revoked", 403, "sign_in", false, "This device was removed from your account. Sign in again to use it.", "Это устройство удалено из аккаунта. Войдите снова, чтобы им пользоваться."],
  ["login_failed", null, "sign_in", true, "Sign-in didn’t finish. Try signing in again.", "Вход не завершился. Попробуйте войти снова."],
  // system_settings
  ["approvalRequired", null, "system_settings", false, "Allow Велко VPN in your computer’s system settings to finish setup.", "Разрешите Велко VPN в системных настройках компьютера."],
  ["permissionDenied", null, "system_settings", false, "Velko doesn’t have permission for this. Allow it in your system settings.", "У Велко нет разрешения на это. Разрешите его в системных настройках."],
  ["duplicateProfile", null, "system_settings", false, "Another VPN profile with the same name is installed. Remove it in your system settings.", "Установлен другой VPN-профиль с таким же именем. Удалите его в системных настройках."],
  // wait
  ["busy", null, "wait", true, "Velko is still finishing the previous action. Please wait a moment.", "Велко ещё завершает предыдущее действие. Немного подождите."],
  ["billing_busy", 409, "wait", true, "A payment is already being processed. Wait a moment.", "Платёж уже обрабатывается. Немного подождите."],
  ["paused", 403, "wait", true, "New connections are paused for now. Velko lets you in as soon as it can.", "Новые подключения пока приостановлены. Велко впустит вас, как только сможет."],
  // activate_access
  ["expired", 403, "activate_access", true, "Your access has ended. Renew it or enter a promo code.", "Доступ закончился. Продлите его или введите промокод."],
  ["invite_required", 403, "activate_access", false, "Velko needs access first. Enter a promo code or choose a plan.", "Велко сначала нужен доступ. Введите промокод или выберите тариф."],
  // the rest, one or two each
  ["tunnelStopping", null, "disconnect", true, "The VPN is still switching off. Wait a moment and try again.", "VPN ещё отключается. Подождите немного и попробуйте снова."],
  ["splitRoutingDisabled", null, "enable_split_routing", false, "Split routing is off. Turn it on to add exceptions.", "Раздельная маршрутизация выключена. Включите её, чтобы добавлять исключения."],
  ["device_limit", 409, "manage_devices", true, "Your account has reached its device limit. Remove a device in Settings and try again.", "Достигнут лимит устройств. Удалите устройство в настройках и попробуйте снова."],
  ["billing_subscription_exists", 409, "manage_subscription", false, "You already have a subscription. Manage it on the Velko VPN website.", "У вас уже есть подписка. Управлять ею можно на сайте Велко VPN."],
  ["team_payment_failed", 409, "open_billing", true, "The payment for the new seats didn’t go through. Check your payment method.", "Оплата новых мест не прошла. Проверьте способ оплаты."],
  ["setupRequired", null, "setup", false, "Velko needs to finish setup first.", "Велко сначала нужно завершить настройку."],
  ["sessionCleanupFailed", null, "sign_out", true, "Velko couldn’t clear the old session. Sign out and sign in again.", "Велко не смог очистить прошлый сеанс. Выйдите и войдите снова."],
  ["keychainUnavailable", null, "unlock", true, "Velko couldn’t open your keyring. Unlock it and try again.", "Велко не смог открыть связку ключей. Разблокируйте её и попробуйте снова."],
  ["vaultUnavailable", null, "unlock", false, "Velko’s saved sign-in can’t be read. Sign out and sign in again.", "Не удаётся прочитать сохранённый вход Велко. Выйдите и войдите снова."],
  ["updateRequired", null, "update", false, "This version of Velko needs an update. Update to carry on.", "Этой версии Велко нужно обновление. Обновите приложение, чтобы продолжить."],
];

const messageOverrides = {
  updateRepairRequired: "Windows update needs repair",
  vlessUnavailable: "Backup channel unavailable",
  splitRoutingDisabled: "Split routing is off",
  systemAppNotAllowed: "System component",
  ownAppNotAllowed: "VelkoVPN itself",
  unsupportedAppPath: "Unsupported app",
  team_unavailable: "Team billing unavailable",
  team_exists: "Team subscription already exists",
  team_full: "Team seat limit reached",
  team_inactive: "Team subscription inactive",
  team_seats_in_use: "Seats in use exceed requested limit",
  team_owner_cannot_leave: "Owner cannot be removed from team",
  team_payment_failed: "Team seat update payment failed",
};

/** "dnsUnavailable" → "Dns unavailable", "api_unreachable" → "Api unreachable". */
export function sentenceFromKey(key) {
  const words = key
    .replace(/([a-z0-9])([A-Z])/g, "$1_$2")
    .split("_")
    .filter(Boolean)
    .map((word) => word.toLowerCase());
  const text = words.join(" ");
  return text.charAt(0).toUpperCase() + text.slice(1);
}

export const errorTable = Object.freeze(
  Object.fromEntries(
    rows.map(([key, statusCode, recovery, retryable, en, ru, code]) => [
      key,
      Object.freeze({
        code: code ?? key,
        statusCode,
        message: messageOverrides[key] ?? sentenceFromKey(key),
        userMessage: Object.freeze({ ru, en }),
        recovery,
        retryable,
      }),
    ]),
  ),
);

export const serviceErrorAliases = Object.freeze({
  failed: "login_failed",
  invalid: "invalid_request",
  sessionExpired: "signInRequired",
  noAccess: "forbidden",
  notFound: "not_found",
  rateLimit: "rate_limited",
  invalidCallback: "login_failed",
  randomUnavailable: "login_failed",
});

export const windowsErrorMessages = Object.freeze({
  networkUnavailable: {
    en: "No usable network connection. Check your connection and retry.",
    ru: "Нет доступного сетевого подключения. Проверьте соединение и попробуйте снова.",
  },
  dnsUnavailable: {
    en: "Couldn’t verify the VPN connection. Retry or try another network.",
    ru: "Не удалось проверить VPN-подключение. Попробуйте снова или подключитесь к другой сети.",
  },
  routingFailed: {
    en: "VPN couldn’t start. Retry or send diagnostics to support.",
    ru: "Не удалось запустить VPN. Попробуйте снова или отправьте диагностику в поддержку.",
  },
});

export const connectionFailureCodes = Object.freeze(
  new Set([
    "conflictingNetwork", "networkUnavailable", "dnsUnavailable", "routingFailed", "windowsRegistryCorrupt",
    "installationCorrupt", "systemProxyActive", "serviceUnavailable", "vlessUnavailable", "unavailable",
    "node_unavailable", "api_unreachable", "capacity", "connectionTimedOut", "operationTimedOut",
    "tunnelStartFailed", "tunnelTimedOut", "tunnelStopping", "adapterUnavailable", "protectionUnavailable",
    "cleanupFailed", "unsupportedBackend", "enginePanic", "engineError", "addressInUse",
    "socketAlreadyConnected", "packetTooLarge", "socketRebindFailed", "socketAddressUnavailable",
    "invalidConfiguration", "untrustedPeer",
  ]),
);

const own = (record, key) => typeof key === "string" && Object.prototype.hasOwnProperty.call(record, key);

export function errorEntry(code) {
  if (own(errorTable, code)) return errorTable[code];
  if (own(serviceErrorAliases, code)) return errorTable[serviceErrorAliases[code]];
  return undefined;
}

export function errorMessage(code, language) {
  const entry = errorEntry(code) ?? errorTable.unknown_error;
  return typeof language === "string" && language.startsWith("ru") ? entry.userMessage.ru : entry.userMessage.en;
}

export function displayError(code, language, platform = "macos") {
  if (platform === "windows" && own(windowsErrorMessages, code)) {
    const row = windowsErrorMessages[code];
    return language === "ru" ? row.ru : row.en;
  }
  return errorMessage(code, language);
}

export function isConnectionFailure(code) {
  return typeof code === "string" && code !== "" && connectionFailureCodes.has(code);
}
