// "Add app" on the Routing tab: the host's native picker chooses the app, the host adds
// the rule, and a modal dialog offers to restart a running app so the rule applies.
// The dialog lives outside the surface, so re-renders never touch it.

import { hostAction } from "./actions.js";
import { escapeHtml, serviceText } from "./markup.js";
import { routingLocked } from "./popover.js";
import { inShell, invoke } from "./shell.js";
import { pageStore } from "./store.js";

const restartTexts = {
  en: {
    title: (n) => `Restart ${n}?`,
    saved: (n) => `Rule saved for ${n}`,
    running: "Your rule is saved. To use the new VPN settings, fully close and reopen the app. Save any open work before restarting.",
    folder: "Fully close and reopen any running apps from this folder to apply their new VPN settings.",
    manual: "To apply the saved VPN settings, fully close the app and open it again yourself.",
    pending: "Retry the saved routing change in Settings, then fully close and reopen the app.",
    disabled: "When you turn on split routing, fully close and reopen the app to apply the saved rule.",
    later: "I’ll restart manually",
    stopWaiting: "I’ll reopen it manually",
    restart: "Restart now",
    close: "Close",
    waiting: "Waiting for the app to close. If it asks you to save work, respond in the app.",
    opening: "The app closed. Open it yourself to finish applying the saved settings.",
  },
  ru: {
    title: (n) => `Перезапустить ${n}?`,
    saved: (n) => `Правило для ${n} сохранено`,
    running: "Правило сохранено. Чтобы применить новые настройки VPN, полностью закройте приложение и откройте его снова. Перед перезапуском сохраните свою работу.",
    folder: "Чтобы применить новые настройки VPN, полностью закройте и снова откройте запущенные приложения из этой папки.",
    manual: "Чтобы применить сохранённые настройки VPN, полностью закройте приложение и откройте его снова вручную.",
    pending: "Повторите применение правила в настройках маршрутизации, затем полностью закройте приложение и откройте его снова.",
    disabled: "Когда включите раздельную маршрутизацию, полностью закройте и снова откройте приложение, чтобы применить правило.",
    later: "Перезапущу вручную",
    stopWaiting: "Открою вручную",
    restart: "Перезапустить сейчас",
    close: "Закрыть",
    waiting: "Ждём закрытия приложения. Если оно предложит сохранить работу, ответьте в его окне.",
    opening: "Приложение закрылось. Откройте его вручную, чтобы применить сохранённые настройки.",
  },
};

export function appName(path) {
  const last = String(path).split(/[/\\]/).filter(Boolean).pop() ?? "";
  const name = last.replace(/\.(app|exe)$/i, "");
  return name || String(path);
}

export function restartPrompt(path, mode, restart, cancel) {
  const T = restartTexts[pageStore.state.language === "ru" ? "ru" : "en"];
  // The name and the path are the bundle's own: isolated, so that a direction override in
  // them cannot turn the dialog's own words around.
  const name = serviceText(appName(path));
  const running = mode === "running";
  const dialog = document.createElement("dialog");
  dialog.className = "restart-dialog";
  dialog.setAttribute("aria-labelledby", "restart-title");
  dialog.setAttribute("aria-describedby", "restart-description");
  dialog.innerHTML =
    `<h2 id="restart-title">${running ? T.title(name) : T.saved(name)}</h2>` +
    `<p class="restart-path" title="${escapeHtml(path)}">${serviceText(path)}</p>` +
    `<p id="restart-description" role="status">${escapeHtml(running ? T.running : T[mode] ?? T.manual)}</p>` +
    `<div class="restart-actions"><button class="btn secondary" data-restart="first">${escapeHtml(running ? T.later : T.close)}</button>` +
    `${running ? `<button class="btn pro" data-restart="second">${escapeHtml(T.restart)}</button>` : ""}</div>`;
  const heading = dialog.querySelector("#restart-title");
  const paragraph = dialog.querySelector("#restart-description");
  const first = dialog.querySelector('[data-restart="first"]');
  let second = dialog.querySelector('[data-restart="second"]');
  let waiting = false;

  const leave = async () => {
    if (!waiting) return dialog.close();
    first.disabled = true;
    try {
      await cancel();
      dialog.close();
    } catch {
      first.disabled = false;
    }
    return undefined;
  };
  first.addEventListener("click", leave);
  dialog.addEventListener("cancel", (event) => {
    event.preventDefault();
    leave();
  });
  second?.addEventListener("click", async () => {
    if (waiting) return;
    waiting = true;
    second.disabled = true;
    first.textContent = T.stopWaiting;
    first.focus();
    paragraph.textContent = T.waiting;
    try {
      await restart();
      dialog.close();
    } catch (error) {
      waiting = false;
      heading.innerHTML = T.saved(name);
      paragraph.textContent = error === "reopenFailed" || error?.message === "reopenFailed" ? T.opening : T.manual;
      second.remove();
      second = null;
      first.disabled = false;
      first.textContent = T.close;
      first.focus();
    }
  });
  return new Promise((resolve) => {
    dialog.addEventListener("close", () => {
      dialog.remove();
      document.querySelector('[data-action="add-app"]')?.focus();
      resolve();
    });
    document.body.append(dialog);
    dialog.showModal();
    first.focus();
  });
}

let pickerBusy = false;

export async function addApp() {
  if (pickerBusy || routingLocked() || !inShell) return;
  pickerBusy = true;
  try {
    const path = await invoke("pick_app", { language: pageStore.state.language });
    if (typeof path !== "string" || !path || routingLocked()) return;
    const before = new Set((pageStore.state.apps ?? []).map((app) => app.path));
    await hostAction("appAdd", { appPath: path });
    const added = (pageStore.state.apps ?? []).map((app) => app.path).filter((p) => !before.has(p));
    if (added.length === 0) return;
    let mode;
    try {
      mode = await invoke("prepare_app_restart", { addedPaths: added });
    } catch {
      mode = "manual";
    }
    if (mode === "closed") return;
    if (mode === "running" && pageStore.state.routingPending === true) mode = "pending";
    else if (mode === "running" && pageStore.state.countryRouting === false) mode = "disabled";
    await restartPrompt(
      path,
      mode,
      () => invoke("finish_app_restart", { restart: true }),
      () => invoke("finish_app_restart", { restart: false }),
    );
    await invoke("finish_app_restart", { restart: false }).catch(() => {});
  } catch {
    // The flow ends quietly; a refusal of the host shows as the snapshot's error.
  } finally {
    pickerBusy = false;
  }
}
