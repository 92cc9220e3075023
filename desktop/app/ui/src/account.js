// The Account, Agents and Support tabs of the settings window, and the support
// request that a popover or onboarding link hands to the settings window through
// local storage.

import { trackInteraction } from "./actions.js";
import { assetUrl } from "./assets.js";
import { daysLeft, daysLeftText, formatLongDate, formatRelativeDay } from "./format.js";
import { actionButton, escapeHtml, iconSvg, productInfo, promoField, serviceText } from "./markup.js";
import { inShell, invoke, readStorage, surface, writeStorage } from "./shell.js";
import { currentPlatform, isBusy, isSignedIn, pageStore } from "./store.js";
import { fillTemplate, textsFor } from "./texts.js";
import { rememberSettingsTab, settingsUi } from "./views.js";

/* global __VELKO_SUPPORT__ */
export const supportChat =
  typeof __VELKO_SUPPORT__ === "object" && __VELKO_SUPPORT__ !== null
    ? __VELKO_SUPPORT__
    : { url: "https://t.me/velkovpn_support_bot", handle: "@velkovpn_support_bot" };

const ru = () => pageStore.state.language === "ru";
const say = (en, rus) => (ru() ? rus : en);
const texts = () => textsFor(pageStore.state.language, currentPlatform());
const row = (label, content, variant = " top") =>
  `<div class="fl${variant}">${escapeHtml(label)}</div><div class="fc">${content}</div>`;

function deviceRow(device, E) {
  const s = pageStore.state;
  const revoked = device.status === "revoked";
  let line;
  if (device.current === true && s.phase === "connected") line = E.connectedNow;
  else if (!revoked && device.enforcement === "pending") line = E.waitingGateway;
  else if (typeof device.lastHandshakeAt === "number") {
    line = fillTemplate(E.lastSeen, { when: formatRelativeDay(device.lastHandshakeAt, s.language, E) });
  } else line = E.notSeen;
  let right;
  if (device.current === true) right = `<span class="tag">${escapeHtml(E.thisDeviceTag)}</span>`;
  else if (revoked) right = `<span class="tag warn">${escapeHtml(E.removing)}</span>`;
  else {
    right =
      `<button class="rm text" data-confirm="${escapeHtml(device.id)}"${isBusy() ? " disabled" : ""}>` +
      `${escapeHtml(E.remove)}</button>`;
  }
  return (
    `<li class="lr" data-key="${escapeHtml(device.id)}">${iconSvg("laptop")}<div class="tx">${serviceText(device.name, "svc line")}` +
    `<small>${escapeHtml(line)}</small></div>${right}</li>`
  );
}

export function accountTab() {
  const s = pageStore.state;
  const E = texts();
  if (s.phase === "signingIn") {
    return row(
      E.signedInAs,
      `<p>${escapeHtml(E.signingInHint)}</p><div class="acct-row-acts">` +
        `${actionButton(E.retry, "reopenSignIn", "btn secondary")}${actionButton(E.cancel, "cancelSignIn", "btn secondary")}</div>`,
    );
  }
  if (!isSignedIn()) {
    return row(
      E.signedInAs,
      `<div class="acct-profile">${iconSvg("user")}<b>${escapeHtml(E.notSignedIn)}</b></div>${actionButton(E.signIn, "signIn", "btn pro push")}`,
      " center",
    );
  }
  const profile =
    `<div class="card acct-card"><div class="acct-profile"><span class="av">${iconSvg("user")}</span>` +
    `<div class="acct-name"><b>${serviceText(s.username, "svc line")}</b><small>${escapeHtml(E.authAccount)}</small></div></div>` +
    `<div class="acct-row-acts">${actionButton(E.changeAccount, "ask-switch-account", "tbtn")}<span>·</span>` +
    `${actionButton(E.signOutEllipsis, "ask-signout", "tbtn muted-act")}</div></div>`;
  const active = s.access === "active";
  const ends = typeof s.grantExpiresAt === "number";
  let head;
  if (active) {
    const until = ends ? fillTemplate(E.until, { date: formatLongDate(s.grantExpiresAt, s.language, true) }) : E.accessActive;
    const tag = ends ? daysLeftText(daysLeft(s.grantExpiresAt), s.language) : E.noEndDate;
    head = `<div class="acc-head"><b>${escapeHtml(until)}</b><span class="tag">${escapeHtml(tag)}</span></div>`;
  } else head = `<div class="acc-head"><b>${escapeHtml(E.noAccess)}</b></div>`;
  const meter =
    active && ends
      ? `<div class="meter"><i style="width:${Number(Math.min(100, Math.max(3, (daysLeft(s.grantExpiresAt) / 30) * 100)).toFixed(1))}%"></i></div>`
      : "";
  const promo = settingsUi.promoOpen
    ? promoField(E.promoCode, { label: E.activate, action: "redeemPromo" }, E.promoCode, "btn pro", true)
    : `<div class="acct-links">${actionButton(E.plans, "openBilling", "btn")}${actionButton(E.enterPromo, "open-promo", "btn")}</div>`;
  const devices = (Array.isArray(s.devices) ? s.devices : []).filter(
    (d) => d && (d.status !== "revoked" || d.enforcement === "pending"),
  );
  const list = devices.length
    ? `<ul class="list devices">${devices.map((d) => deviceRow(d, E)).join("")}</ul>`
    : `<p class="hint">${escapeHtml(E.noDevices)}</p>`;
  let foot = "";
  if (typeof s.deviceLimit === "number") {
    const used = (Array.isArray(s.devices) ? s.devices : []).filter((d) => d && d.status !== "revoked").length;
    const full = used >= s.deviceLimit ? ` ${E.devicesFullHint}` : "";
    const more =
      used >= Math.max(2, s.deviceLimit - 1)
        ? `<button class="door-pill accent" data-open-page="request-devices">${escapeHtml(E.needMoreDevices)} ↗</button>`
        : "";
    foot = `<div class="devices-foot"><span>${escapeHtml(fillTemplate(E.devicesHint, { used, limit: s.deviceLimit }) + full)}</span>${more}</div>`;
  }
  return (
    row(E.signedInAs, profile, " at-card") +
    row(E.access, `<div class="card acct-access">${head}${meter}${promo}</div>`, " at-card") +
    row(E.devices, list + foot, " at-list")
  );
}

// The command-line link and the coding-agent skills.
const agentTexts = {
  en: {
    cli: "Command line", skills: "Skill", install: "Install", remove: "Remove", update: "Update", installed: "Installed",
    hint: "Control Велко VPN from Codex or Claude with local command access.",
    manual: "Installed separately or modified. Your files are preserved.",
    error: "Could not change the integration. Check file permissions and any existing skill installation.",
    loading: "Loading…",
  },
  ru: {
    cli: "Командная строка", skills: "Skill", install: "Установить", remove: "Удалить", update: "Обновить",
    installed: "Установлено", hint: "Управляйте Велко VPN из Codex или Claude с доступом к локальным командам.",
    manual: "Установлено отдельно или изменено. Файлы сохранены.",
    error: "Не удалось изменить интеграцию. Проверьте права доступа и существующую установку навыка.",
    loading: "Загрузка…",
  },
};

export const agentsState = { integration: undefined, pending: false, failure: "" };

export function agentErrorText() {
  return agentTexts[ru() ? "ru" : "en"].error;
}

export function demoIntegration() {
  const windows = currentPlatform() === "windows";
  return {
    executable: windows
      ? `C:\\Program Files\\${productInfo.stateFolder}\\${productInfo.cliBinary}.exe`
      : "/Applications/VelkoVPN.app/Contents/MacOS/velko",
    cliInstalled: true,
    skills: [
      { target: "codex", status: "not_installed", path: "" },
      { target: "claude", status: "not_installed", path: "" },
    ],
  };
}

function agentButton(label, target, operation) {
  return (
    `<button class="btn" data-agent-target="${escapeHtml(target)}" data-agent-operation="${escapeHtml(operation)}"` +
    `${agentsState.pending ? " disabled" : ""}>${escapeHtml(label)}</button>`
  );
}

export function agentsTab() {
  const T = agentTexts[ru() ? "ru" : "en"];
  if (!inShell && !agentsState.integration) agentsState.integration = demoIntegration();
  const I = agentsState.integration;
  const cli =
    `<div class="fl center">${escapeHtml(T.cli)}</div><div class="fc agent-cli"><code class="agent-path">` +
    `${I ? pathText(I.executable) : escapeHtml(T.loading)}</code>` +
    `${I ? agentButton(I.cliInstalled ? T.remove : T.install, "cli", I.cliInstalled ? "remove" : "install") : ""}</div>`;
  const skills = I
    ? (Array.isArray(I.skills) ? I.skills : [])
        .map((skill) => {
          const name = skill.target === "codex" ? "Codex" : "Claude";
          const status = skill.status;
          const manual = status === "external" || status === "external_or_modified";
          const note = status === "installed" || status === "update_available" ? T.installed : manual ? T.manual : "";
          let controls = "";
          if (status === "update_available") {
            controls = agentButton(T.update, skill.target, "install") + agentButton(T.remove, skill.target, "remove");
          } else if (status === "installed") controls = agentButton(T.remove, skill.target, "remove");
          else if (!manual) controls = agentButton(T.install, skill.target, "install");
          return (
            `<div class="agent-skill"><div><b>${escapeHtml(name)}</b>${note ? ` <small>${escapeHtml(note)}</small>` : ""}</div>` +
            `<div class="agent-controls">${controls}</div></div>`
          );
        })
        .join("")
    : `<p class="hint">${escapeHtml(T.loading)}</p>`;
  const failure = agentsState.failure
    ? `<p class="agent-error" role="alert">${escapeHtml(agentsState.failure)}</p>`
    : "";
  return `${cli}<div class="fl">${escapeHtml(T.skills)}</div><div class="fc"><p class="agent-intro">${escapeHtml(T.hint)}</p>${skills}${failure}</div>`;
}

export async function refreshAgents(target = "cli", operation = "status") {
  if (agentsState.pending) return;
  agentsState.pending = true;
  agentsState.failure = "";
  pageStore.render();
  try {
    if (inShell) {
      agentsState.integration = await invoke("agent_integration", { target, operation });
    } else {
      const I = agentsState.integration ?? demoIntegration();
      if (operation !== "status") {
        if (target === "cli") I.cliInstalled = operation === "install";
        else for (const skill of I.skills) if (skill.target === target) skill.status = operation === "install" ? "installed" : "not_installed";
      }
      agentsState.integration = I;
    }
  } catch {
    agentsState.failure = agentErrorText();
  }
  agentsState.pending = false;
  pageStore.render();
}

// Support.
export const supportTopics = Object.freeze(["general", "connection", "setup", "access", "signin", "update"]);
const supportDrafts = {
  general: "",
  connection: "Здравствуйте! Не получается подключить VPN. Помогите, пожалуйста.",
  setup: "Здравствуйте! Не получается настроить Велко VPN. Помогите, пожалуйста.",
  access: "Здравствуйте! Не получается активировать доступ к Велко. Помогите, пожалуйста.",
  signin: "Здравствуйте! Не получается войти в Велко VPN. Помогите, пожалуйста.",
  update: "Здравствуйте! Не получается обновить Велко VPN. Помогите, пожалуйста.",
};
export const supportWindowMs = 60_000;
export const copiedMs = 2_500;

// A path that may break only after its separators (a folder name longer than the line
// still breaks where it must), its direction kept to itself.
function pathText(path) {
  return `<bdi class="svc path">${escapeHtml(path).replaceAll("/", "/<wbr>")}</bdi>`;
}

export const supportState = { draft: "", contextual: false, copied: "", error: "", exportState: "idle", savedPath: "" };

export function supportDraftState() {
  return `${supportState.contextual}\n${supportState.draft}`;
}

export function supportTopic(s = pageStore.state) {
  if (s.remoteUpdateRequired === true || ["update", "updating", "restarting"].includes(s.phase)) return "update";
  if (s.phase === "setup") return "setup";
  if (s.phase === "access") return "access";
  if (s.phase === "signedOut" || s.phase === "signingIn") return "signin";
  return "connection";
}

export function applySupportRequest(text, now = Date.now()) {
  let request;
  try {
    request = JSON.parse(text);
  } catch {
    return false;
  }
  if (typeof request !== "object" || request === null || !supportTopics.includes(request.topic)) return false;
  if (typeof request.at !== "number" || !Number.isFinite(request.at) || Math.abs(now - request.at) > supportWindowMs) {
    return false;
  }
  const draft = supportDrafts[request.topic];
  supportState.contextual = draft !== "";
  if (draft) {
    const version = /^\d+\.\d+\.\d+$/.test(pageStore.state.appVersion ?? "") ? ` ${pageStore.state.appVersion}` : "";
    supportState.draft = `${draft}\n\nВелко VPN${version}, ${currentPlatform() === "windows" ? "Windows" : "macOS"}.`;
  } else supportState.draft = "";
  supportState.copied = "";
  supportState.error = "";
  return true;
}

export function openSupport(contextual) {
  trackInteraction("vpn.support");
  const request = JSON.stringify({ topic: contextual ? supportTopic() : "general", at: Date.now() });
  applySupportRequest(request);
  writeStorage("support-request", request);
  rememberSettingsTab("support");
  if (surface === "settings") pageStore.render();
  else if (inShell) invoke("open_surface", { label: "settings" }).catch(() => {});
  else {
    const url = new URL(window.location.href);
    url.searchParams.set("surface", "settings");
    url.searchParams.set("tab", "support");
    window.location.assign(url.href);
  }
}

/** On the settings surface: take a request waiting in storage, and each new one. */
export function pickUpSupportRequest() {
  if (surface !== "settings") return;
  const stored = readStorage("support-request");
  if (stored !== null) {
    applySupportRequest(stored);
    try {
      window.localStorage.removeItem("support-request");
    } catch {
      // A request that cannot be removed expires after a minute anyway.
    }
  }
}

export function installSupportRequests() {
  if (surface !== "settings") return;
  window.addEventListener("storage", (event) => {
    if (event.key !== "support-request" || event.newValue === null) return;
    applySupportRequest(event.newValue);
    rememberSettingsTab("support");
    pageStore.render();
  });
}

export async function saveDiagnosticLogs() {
  if (supportState.exportState === "saving") return;
  const previous = supportState.exportState;
  supportState.exportState = "saving";
  pageStore.render();
  if (!inShell) {
    supportState.exportState = "failed";
  } else {
    try {
      const reply = await invoke("save_diagnostics", { language: pageStore.state.language });
      const status = reply?.status;
      supportState.exportState = status === "cancelled" ? previous : status === "saved" || status === "partial" ? status : "failed";
      if (status === "saved" || status === "partial") supportState.savedPath = typeof reply.path === "string" ? reply.path : "";
    } catch {
      supportState.exportState = "failed";
    }
  }
  pageStore.render();
}

async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    const area = document.createElement("textarea");
    area.value = text;
    area.style.position = "fixed";
    area.style.opacity = "0";
    document.body.append(area);
    area.select();
    let ok = false;
    try {
      ok = document.execCommand("copy");
    } catch {
      ok = false;
    }
    area.remove();
    return ok;
  }
}

export async function contactSupport(action) {
  if (action === "support-telegram") trackInteraction("vpn.support.telegram");
  if (action === "support-copy-handle") trackInteraction("vpn.support.copy_username");
  supportState.error = "";
  let ok = true;
  if (action === "support-telegram") {
    if (inShell) {
      try {
        await invoke("open_support", { draft: supportState.draft });
      } catch {
        ok = false;
      }
    } else {
      const query = supportState.draft ? `?text=${encodeURIComponent(supportState.draft)}` : "";
      window.open(supportChat.url + query, "_blank", "noopener,noreferrer");
    }
  } else {
    ok = await copyText(action === "support-copy-draft" ? supportState.draft : supportChat.handle);
    if (ok) {
      supportState.copied = action;
      setTimeout(() => {
        if (supportState.copied === action) supportState.copied = "";
        pageStore.render();
      }, copiedMs);
    }
  }
  if (!ok) {
    supportState.error = ru()
      ? `Не получилось. Попробуйте ещё раз или найдите ${supportChat.handle} в Telegram.`
      : `Please try again, or find ${supportChat.handle} in Telegram.`;
  }
  pageStore.render();
}

let caveatLoaded = false;

function loadHandwriting() {
  if (caveatLoaded) return;
  caveatLoaded = true;
  const href = assetUrl("caveat-font");
  if (!href || document.querySelector(`link[rel="stylesheet"][href="${CSS.escape(href)}"]`)) return;
  const link = document.createElement("link");
  link.rel = "stylesheet";
  link.href = href;
  link.crossOrigin = "";
  link.addEventListener(
    "error",
    () => {
      // A listener may take the failure on itself by cancelling the event; otherwise it
      // ends as an unhandled rejection, which the page's diagnostics report. The note is
      // then drawn in the generic cursive font.
      const error = new Error(`The style sheet ${href} could not be loaded`);
      const event = new CustomEvent("velko:style-sheet-error", { cancelable: true, detail: { error, href } });
      if (window.dispatchEvent(event)) Promise.reject(error);
    },
    { once: true },
  );
  document.head.append(link);
}

export function supportTab() {
  loadHandwriting();
  const copied = (action) => supportState.copied === action;
  const handleLabel = copied("support-copy-handle") ? say("Copied", "Скопировано") : say("Copy bot username", "Скопировать адрес бота");
  const linkText = supportChat.url.replace(/^https?:\/\//, "");
  const contact =
    `<section class="support-card support-contact" aria-labelledby="support-title"><div class="support-visual">` +
    `<p class="support-phone-note" aria-hidden="true">${escapeHtml(say("On your phone — here", "С телефона — сюда"))}</p>` +
    `<h2 id="support-title">${escapeHtml(say("Talk to us", "Напишите нам"))}<br>${escapeHtml(say("on Telegram", "в Telegram"))}</h2>` +
    `<img class="support-qr" width="148" height="148" src="${escapeHtml(assetUrl("support-qr"))}" ` +
    `alt="${escapeHtml(say("QR code: ", "QR-код: ") + linkText)}"></div><div class="support-actions">` +
    `<button class="btn pro support-open" data-action="support-telegram">${escapeHtml(say("Open in Telegram", "Открыть в Telegram"))} ↗</button>` +
    `<button class="support-handle" data-action="support-copy-handle"${copied("support-copy-handle") ? ' data-copied="true"' : ""} ` +
    `title="${escapeHtml(handleLabel)}" aria-label="${escapeHtml(`${handleLabel}: ${supportChat.handle}`)}">` +
    `<span class="support-handle-label">${escapeHtml(supportChat.handle)}</span>` +
    `${copied("support-copy-handle") ? `<span class="support-handle-feedback">${iconSvg("check")}${escapeHtml(handleLabel)}</span>` : ""}</button>` +
    `<span class="sr-only" role="status">${copied("support-copy-handle") ? escapeHtml(handleLabel) : ""}</span></div>` +
    (supportState.contextual
      ? `<div class="support-draft"><label for="support-draft">${escapeHtml(say("Message for support", "Сообщение для поддержки"))}</label>` +
        `<textarea id="support-draft" data-focus="support-draft" maxlength="1500" rows="4">${escapeHtml(supportState.draft)}</textarea>` +
        `<button class="tbtn" data-action="support-copy-draft">${escapeHtml(
          copied("support-copy-draft") ? say("Copied", "Скопировано") : say("Copy message", "Скопировать сообщение"),
        )}</button></div>`
      : "") +
    (supportState.error ? `<p class="support-error" role="alert">${escapeHtml(supportState.error)}</p>` : "") +
    `</section>`;
  const state = supportState.exportState;
  const saving = state === "saving";
  const results = {
    saving: ["download", say("Saving diagnostics…", "Сохраняем диагностику…"), say("Choose where to save the ZIP file.", "Выберите, куда сохранить ZIP-файл.")],
    saved: ["check", say("Logs saved", "Логи сохранены"), say("Attach the ZIP file in the Telegram chat with support.", "Приложите ZIP-файл в чате с поддержкой в Telegram.")],
    partial: ["download", say("Diagnostics partially saved", "Диагностика сохранена частично"), say("Some logs were unavailable or shortened. Send the ZIP anyway — it records what is missing.", "Некоторые логи недоступны или сокращены. Всё равно отправьте ZIP — в нём отмечено, чего не хватает.")],
    failed: ["alert", say("Couldn’t save the file", "Не удалось сохранить файл"), say("Try again and choose another folder. Check that there is space on the disk.", "Попробуйте ещё раз и выберите другую папку. Проверьте свободное место на диске.")],
  };
  const result = results[state];
  const failed = state === "failed";
  const savedAt = state === "saved" || state === "partial" ? supportState.savedPath : "";
  const resultBlock =
    `<div class="diagnostic-result ${state}" data-key="diagnostic-result" role="${failed ? "alert" : "status"}" ` +
    `aria-live="${failed ? "assertive" : "polite"}" aria-atomic="true">` +
    (result
      ? `${iconSvg(result[0])}<div><b>${escapeHtml(result[1])}</b><p>${escapeHtml(result[2])}</p>` +
        // Where the file went, so that it can be found to attach.
        (savedAt
          ? `<p class="saved-at">${escapeHtml(say("Saved to", "Сохранено в"))} ${serviceText(savedAt, "svc saved-path")}</p>`
          : "") +
        `${state === "saved" || state === "partial" ? `<button class="tbtn" data-action="support-telegram">${escapeHtml(say("Open in Telegram", "Открыть в Telegram"))} ↗</button>` : ""}</div>`
      : "") +
    `</div>`;
  const saveLabel = saving ? say("Saving…", "Сохраняем…") : failed ? say("Try again…", "Повторить…") : say("Save diagnostic logs…", "Сохранить логи…");
  const diagnostics =
    `<section class="support-card diagnostic-card" data-key="diagnostic-card" aria-labelledby="diagnostic-title">` +
    `<div class="diagnostic-row"><span class="diagnostic-glyph">${iconSvg("download")}</span><div class="diagnostic-copy">` +
    `<h2 id="diagnostic-title">${escapeHtml(say("Diagnostic logs", "Логи для поддержки"))}</h2>` +
    `<p>${escapeHtml(say("A ZIP file to attach in the support chat.", "ZIP-файл для чата с поддержкой."))}</p></div>` +
    `<button class="btn secondary diagnostic-save" data-action="support-save-logs"${saving ? ' aria-disabled="true"' : ""}>${escapeHtml(saveLabel)}</button></div>` +
    `${resultBlock}</section>`;
  const feedback =
    `<section class="support-card diagnostic-card feedback-card" aria-labelledby="feedback-title">` +
    `<h2 id="feedback-title">${escapeHtml(say("Missing a feature or country?", "Не хватает функции или страны?"))}</h2>` +
    `<p>${escapeHtml(say("Request a new country, dedicated IP, or feature — we prioritize updates by real user asks.", "Отметьте нужную локацию, выделенный IP или другую возможность — мы учитываем запросы при обновлениях."))}</p>` +
    `<button class="btn secondary diagnostic-save" data-open-page="request-feature">${escapeHtml(say("Request ↗", "Предложить ↗"))}</button></section>`;
  return `<div class="support-cards">${contact}${diagnostics}${feedback}</div>`;
}
