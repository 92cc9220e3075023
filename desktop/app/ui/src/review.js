// The setup review: before "setup" (and "update" while the helper is missing or must
// be updated) the page explains what the system prompt will ask and waits for
// Continue. Any change of the situation it was opened for closes it.

import { escapeHtml, productInfo } from "./markup.js";
import { currentPlatform, isBusy, pageStore } from "./store.js";
import { review } from "./views.js";

export function reviewContext() {
  const s = pageStore.state;
  const platform = currentPlatform();
  return JSON.stringify([
    s.phase, s.username, s.access, s.helperInstalled, s.updateRequired,
    platform === "windows" && s.setupState === "unreachable", platform,
  ]);
}

export function needsSetupReview(action) {
  if (action === "setup") return true;
  const s = pageStore.state;
  return action === "update" && currentPlatform() === "macos" && (s.helperInstalled === false || s.updateRequired === true);
}

export function setupReviewOpen() {
  if (review.setupReview && (review.setupReview.context !== reviewContext() || isBusy())) review.setupReview = null;
  return review.setupReview !== null;
}

export function openSetupReview(operation) {
  if (!isBusy()) review.setupReview = { operation, context: reviewContext() };
}

export function setupReviewView() {
  const s = pageStore.state;
  const ru = s.language === "ru";
  const windows = currentPlatform() === "windows";
  const restart = windows && s.setupState === "unreachable";
  const update = s.updateRequired === true || s.phase === "update";
  const N = escapeHtml(productInfo.displayName);
  const t = (en, rus) => escapeHtml(ru ? rus : en);
  const title = restart
    ? t("Allow service restart", "Разрешение на перезапуск службы")
    : t("Allow VPN setup", "Разрешение на настройку VPN");
  const lead = restart
    ? N + t(" will restart the background service that connects the VPN and manages routes and DNS.",
        " перезапустит фоновую службу, которая подключает VPN и управляет маршрутами и DNS.")
    : ru
      ? `${N} ${update ? "обновит" : "установит"} фоновую службу для подключения VPN и настройки маршрутов и DNS.`
      : `${N} will ${update ? "update" : "install"} a background service to connect the VPN and manage routes and DNS.`;
  const promptHeading = windows
    ? t("Next: Windows permission", "Далее — запрос Windows")
    : t("Next: macOS permission", "Далее — разрешение macOS");
  const promptText = windows
    ? t("User Account Control (UAC) will ask to allow halvern.exe. Choose Yes, or enter administrator credentials if Windows asks for them.",
        "Контроль учётных записей (UAC) запросит разрешение для halvern.exe. Нажмите «Да» или введите данные администратора, если Windows их запросит.")
    : ru
      ? `macOS может попросить разрешить фоновую службу ${N}. Если появится кнопка «Открыть настройки системы», откройте раздел «Объекты входа и расширения» и разрешите работу ${N} в фоне. Затем вернитесь и повторите настройку.`
      : `macOS may ask you to allow the ${N} background service. If Open System Settings appears, open Login Items &amp; Extensions and allow ${N} in the background. Then return and retry setup.`;
  const password =
    N + t(" never receives or stores your administrator password. Enter it only in the system prompt.",
      " не получает и не хранит пароль администратора. Вводите его только в системном окне.");
  const outcome = restart
    ? t("Restarting briefly disconnects the VPN on this computer. If you cancel, you can try again.",
        "Перезапуск ненадолго отключит VPN на этом компьютере. После отмены можно повторить попытку.")
    : update
      ? t("Updating the service may briefly interrupt your VPN connection. If you cancel, you can try again.",
          "Обновление службы может ненадолго прервать VPN-подключение. После отмены можно повторить попытку.")
      : t("Permission is needed to install the service. Everyday VPN connections do not need an administrator password. If you cancel, you can try again.",
          "Разрешение нужно для установки службы. Обычные подключения VPN не требуют пароля администратора. После отмены можно повторить попытку.");
  return (
    `<section class="setup-review" role="dialog" aria-labelledby="setup-title"><div class="drag"></div>` +
    `<p class="setup-brand">${N}</p><h1 id="setup-title" tabindex="-1">${title}</h1><p>${lead}</p>` +
    `<div class="setup-prompt"><h2>${promptHeading}</h2><p>${promptText}</p></div><p>${password}</p>` +
    `<p class="setup-outcome">${outcome}</p><div class="setup-actions">` +
    `<button class="btn" data-action="cancel-setup">${t("Back", "Назад")}</button>` +
    `<button class="btn setup-continue" data-action="confirm-setup">${t("Continue", "Продолжить")}</button></div></section>`
  );
}
