// The onboarding window: from nothing to a running connection. The user acts only
// where a person must decide; the driver sends the next step itself once the account,
// the access and the set-up allow it, retries a set-up the service could not take,
// polls while the user approves in the system settings and re-checks access while
// the user pays in the browser.

import { hostAction } from "./actions.js";
import { displayError, isConnectionFailure } from "./errors.js";
import { formatLongDate } from "./format.js";
import {
  actionButton, appIconImage, errorAlert, escapeHtml, mascotImage, productInfo, promoField, serviceText,
  supportLink, trayGlyphImage,
} from "./markup.js";
import { heroView, isRepairCase, networkConflictsView } from "./popover.js";
import { inShell, invoke } from "./shell.js";
import { acceptState, currentPlatform, pageStore } from "./store.js";
import { fillTemplate, textsFor } from "./texts.js";
import { welcomeTexts } from "./welcome-texts.js";

export const setupRetryDelays = Object.freeze([250, 500, 750, 1000, 1500, 2000]);
export const billingRecheckMs = 600_000;
export const billingRecheckEveryMs = 15_000;

export class OnboardingDriver {
  constructor() {
    this.intent = { kind: "idle" };
    this.waitingApproval = false;
    this.setupAttemptActive = false;
    this.retryCount = 0;
    this.retryAt = undefined;
  }

  begin(account, setup) {
    this.cancel();
    this.intent = { kind: setup ? "setup" : "connect", account: account || undefined };
  }

  waitForApproval(account) {
    if (this.intent.kind !== "setup" || (this.intent.account !== undefined && this.intent.account !== account)) {
      this.begin(account, true);
    }
    this.waitingApproval = true;
    this.setupAttemptActive = false;
    this.retryAt = undefined;
  }

  cancel() {
    this.intent = { kind: "idle" };
    this.waitingApproval = false;
    this.setupAttemptActive = false;
    this.retryCount = 0;
    this.retryAt = undefined;
  }

  get watchingApproval() {
    return this.intent.kind === "setup" && this.waitingApproval;
  }

  retryDelayMs(now) {
    return this.retryAt === undefined ? undefined : Math.max(0, this.retryAt - now);
  }

  next(s, pending, now) {
    if (this.intent.kind === "idle" || pending > 0 || s.busy === true) return undefined;
    if (["signedOut", "connected", "disconnecting"].includes(s.phase) ||
        (this.intent.account !== undefined && s.username !== this.intent.account)) {
      this.cancel();
      return undefined;
    }
    if (s.username) this.intent.account = s.username;
    const intent = { ...this.intent };
    const stillMissing = s.error === "approvalRequired" && s.setupState === "approvalRequired";
    const given = s.error === "approvalRequired" && s.setupState === "ready";
    if (stillMissing) {
      this.setupAttemptActive = false;
      this.waitForApproval(intent.account);
    }
    if (s.remoteUpdateRequired === true || s.access === "suspended" || s.access === "paused") {
      this.cancel();
      return undefined;
    }
    const setupPhase = s.phase === "setup" || s.phase === "update";
    if (s.error === "serviceUnavailable" && intent.kind === "setup" && setupPhase) {
      if (intent.account === undefined || s.access !== "active") {
        this.cancel();
        return undefined;
      }
      this.setupAttemptActive = false;
      if (this.retryAt === undefined) {
        const delay = setupRetryDelays[this.retryCount];
        if (delay === undefined) {
          this.cancel();
          return undefined;
        }
        this.retryAt = now + delay;
        return undefined;
      }
      if (now < this.retryAt) return undefined;
      this.retryAt = undefined;
      this.retryCount += 1;
      this.setupAttemptActive = true;
      return "setup";
    }
    if (s.error && s.error !== "busy" && !stillMissing && !given) {
      this.cancel();
      return undefined;
    }
    if (s.error === "busy" || intent.account === undefined || s.access !== "active") return undefined;
    if (intent.kind === "setup" && setupPhase && s.setupState === "ready" && !this.setupAttemptActive) {
      this.waitingApproval = false;
      this.retryAt = undefined;
      this.setupAttemptActive = true;
      return "setup";
    }
    if (s.phase === "disconnected" && s.setupComplete === true && s.updateRequired !== true) {
      this.cancel();
      return "connect";
    }
    return undefined;
  }
}

export const driver = new OnboardingDriver();

// Page memories of the welcome surface.
const memory = { billingUntil: 0, pollTimer: undefined, pollDelay: 250, retryTimer: undefined };

export function startBillingRecheck(now = Date.now()) {
  memory.billingUntil = now + billingRecheckMs;
}

export function endBillingRecheck() {
  memory.billingUntil = 0;
}

function watching() {
  return inShell && pageStore.state.setupState === "approvalRequired" && driver.watchingApproval;
}

export function approvalPoll(immediately = false) {
  if (!watching()) {
    clearTimeout(memory.pollTimer);
    memory.pollTimer = undefined;
    memory.pollDelay = 250;
    return;
  }
  if (immediately && memory.pollTimer !== undefined) {
    clearTimeout(memory.pollTimer);
    memory.pollTimer = undefined;
  }
  if (memory.pollTimer !== undefined) return;
  memory.pollTimer = setTimeout(async () => {
    if (watching()) {
      try {
        acceptState(await invoke("host_request", { action: { operation: "status" } }));
      } catch {
        // The next poll asks again.
      }
    }
    memory.pollTimer = undefined;
    if (watching()) {
      memory.pollDelay = Math.min(2000, memory.pollDelay * 2);
      approvalPoll();
    }
  }, immediately ? 0 : memory.pollDelay);
}

export function billingRecheck() {
  const promo = document.getElementById("promo-input");
  if ((promo && document.activeElement === promo) || pageStore.promo.trim() !== "") return;
  const s = pageStore.state;
  if (!document.hidden && s.phase === "access" && s.username && pageStore.pending === 0 && s.busy !== true) {
    hostAction("admit");
  }
}

/** Runs after each render on the welcome surface inside the shell. */
export function driverStep(now = Date.now()) {
  const operation = driver.next(pageStore.state, pageStore.pending, now);
  if (operation) hostAction(operation, { automatic: true });
  const delay = driver.retryDelayMs(now);
  if (delay === undefined) {
    clearTimeout(memory.retryTimer);
    memory.retryTimer = undefined;
  } else if (memory.retryTimer === undefined) {
    memory.retryTimer = setTimeout(() => {
      memory.retryTimer = undefined;
      pageStore.render();
    }, delay);
  }
  approvalPoll();
}

export function installOnboardingTimers() {
  setInterval(() => {
    if (Date.now() < memory.billingUntil) billingRecheck();
  }, billingRecheckEveryMs);
}

export function onboardingStepName(s = pageStore.state) {
  const setupPhase = s.phase === "setup" || s.phase === "update";
  if (s.phase === "loading") return undefined;
  if (s.remoteUpdateRequired === true) return "update";
  if (setupPhase && currentPlatform() !== "windows" && s.setupState === "approvalRequired") return "approval";
  if (setupPhase && s.setupState === "rebootRequired") return "restart_required";
  if (setupPhase && s.setupState === "unreachable") return "unavailable";
  if (s.phase === "update" || (s.phase === "setup" && s.updateRequired === true)) return "update";
  const byPhase = {
    setup: "setup", signedOut: "welcome", signingIn: "sign_in", access: "access", connected: "ready",
    updating: "update", restarting: "update", connecting: "connecting", disconnecting: "connecting",
  };
  if (byPhase[s.phase]) return byPhase[s.phase];
  if (s.phase === "disconnected") return s.error ? "connection_failed" : "connect";
  return "unavailable";
}

function languageSwitch(W) {
  const current = pageStore.state.language;
  const button = (language, label) =>
    `<button data-language="${language}" lang="${language}" aria-pressed="${current === language ? "true" : "false"}">${label}</button>`;
  return (
    `<div class="onboarding-language" role="group" aria-label="${escapeHtml(W.language)}">` +
    `${button("ru", "Русский")}${button("en", "English")}</div>`
  );
}

const dragStrip = '<div class="drag" data-drag-region></div>';

function titleHtml(text) {
  return String(text).split("\n").map(escapeHtml).join("<br>");
}

export function macPermissionView() {
  const s = pageStore.state;
  const T = welcomeTexts(s.language, currentPlatform());
  const S = welcomeTexts(s.systemLanguage || s.language, currentPlatform());
  const app = `${productInfo.appFile}.app`;
  const section = (s.macosMajorVersion ?? 15) >= 26 ? S.backgroundSection : S.oldBackgroundSection;
  const arrow =
    '<svg class="mac-settings-arrow" viewBox="0 0 67 32" aria-hidden="true"><path d="M2 4 C24 2 44 8 58 24" fill="none" ' +
    'stroke="currentColor" stroke-width="2.5" stroke-linecap="round"/><path d="M50 24 L59 26 L60 17" fill="none" ' +
    'stroke="currentColor" stroke-width="2.5" stroke-linecap="round" stroke-linejoin="round"/></svg>';
  const example =
    `<div class="mac-settings-example" role="img" aria-label="${escapeHtml(fillTemplate(T.example, { app, section }))}">` +
    `<div class="mac-settings-heading">‹ ${escapeHtml(S.settingsPage)}</div><div class="mac-settings-body">` +
    `<div class="mac-settings-section">${escapeHtml(section)}</div><div class="mac-settings-row">` +
    `${appIconImage("mac-settings-icon")}<b>${escapeHtml(app)}</b><span class="mac-settings-switch"></span></div></div>${arrow}</div>`;
  const step = (n, heading, rest) =>
    `<li class="mac-permission-step"><span class="mac-permission-number" aria-hidden="true">${n}</span>` +
    `<div><h2>${escapeHtml(heading)}</h2>${rest}</div></li>`;
  const alert = s.error && s.error !== "approvalRequired" ? errorAlert() : "";
  return (
    `<section class="first onboarding mac-permission" data-phase="${escapeHtml(s.phase)}" aria-labelledby="welcome-title">` +
    `${dragStrip}${languageSwitch(T)}<div class="mac-permission-heading">${appIconImage("mac-permission-icon")}` +
    `<h1 id="welcome-title" tabindex="-1">${escapeHtml(T.background)}</h1></div>` +
    `<ol class="mac-permission-steps" role="list">` +
    step("1", T.openSettingsStep, actionButton(T.settings, "openSystemSettings", "btn pro")) +
    step("2", fillTemplate(T.enableRow, { app }), `${example}<p class="mac-permission-auto" role="status">${escapeHtml(T.backgroundLead)}</p>`) +
    `</ol>${alert}<div class="mac-permission-footer">${actionButton(T.later, "onboarding-later", "tbtn")}${supportLink(true)}</div></section>`
  );
}

function completionView(W, windows) {
  return (
    `<section class="onboarding-complete" role="dialog" aria-labelledby="welcome-title">${dragStrip}` +
    `<div class="complete-card"><div class="complete-heading"><span class="complete-icon">${trayGlyphImage(windows)}</span>` +
    `<h1 id="welcome-title" tabindex="-1">${escapeHtml(W.connected)}</h1></div>` +
    `<p>${escapeHtml(windows ? W.connectedWindows : W.connectedMac)}</p>` +
    `<p class="complete-help">${escapeHtml(windows ? W.hiddenWindows : W.hiddenMac)}</p>` +
    `<div class="complete-actions">${actionButton(W.openControls, "onboarding-controls", "btn pro")}</div></div></section>`
  );
}

export function welcomeView() {
  const s = pageStore.state;
  const platform = currentPlatform();
  const windows = platform === "windows";
  const E = textsFor(s.language, platform);
  const W = welcomeTexts(s.language, platform);
  const Ws = welcomeTexts(s.systemLanguage || s.language, platform);
  const X = isRepairCase() || s.remoteUpdateRequired === true;
  const setupPhase = s.phase === "setup" || s.phase === "update";
  if (!windows && setupPhase && s.setupState === "approvalRequired" && !X) return macPermissionView();

  const hero = heroView();
  let title = hero.title;
  let subtitle = hero.subtitle;
  let art = hero.icon ? appIconImage("hero-icon") : mascotImage(hero.mascot, hero.moving ? "moving" : undefined);
  let detail = isRepairCase() ? "" : errorAlert();
  let primary = hero.body;
  let secondary = "";
  const tryAgain = () => actionButton(s.language === "ru" ? "Попробовать снова" : "Try again", "connect", "btn pro", "refresh");

  if (!X) {
    if (s.phase === "signedOut") {
      title = W.start;
      subtitle = W.startLead;
      art = mascotImage("walking", "large");
      primary = actionButton(W.signIn, "signIn", "btn pro");
    } else if (s.phase === "signingIn") {
      title = W.browser;
      subtitle = W.browserLead;
      detail = `${errorAlert()}<p class="onboarding-status" role="status">${escapeHtml(W.browserWaiting)}</p>`;
      primary = actionButton(W.reopenBrowser, "reopenSignIn", "btn pro");
      secondary = actionButton(E.cancel, "cancelSignIn", "tbtn");
    } else if (s.phase === "access" && s.access !== "suspended" && s.access !== "paused") {
      const expired = s.access === "expired";
      title = expired ? E.accessEnded : W.access;
      subtitle =
        expired && s.grantExpiresAt !== undefined
          ? fillTemplate(E.endedOn, { date: formatLongDate(s.grantExpiresAt, s.language) })
          : W.accessLead;
      art = appIconImage("hero-icon");
      detail =
        `<p class="onboarding-account">${serviceText(s.username ?? "", "svc line")} ` +
        `${actionButton(W.switchAccount, "onboarding-switch-account", "tbtn")}</p>` +
        promoField(E.promoCode, { label: E.activate, action: "redeemPromo" }, E.promoCode, "btn secondary") +
        (s.error
          ? `<p class="onboarding-field-error" role="alert">${escapeHtml(displayError(s.error, s.language, platform))}</p>`
          : "");
      primary = actionButton(expired ? E.renewAccess : E.subscription, "openBilling", "btn pro");
      secondary = actionButton(W.checkAccess, "onboarding-check-access", "tbtn", "refresh");
    } else if (setupPhase) {
      const U = s.setupState === "unreachable";
      const V = s.phase === "update" || s.updateRequired === true;
      title = U ? E.serviceUnreachable : V ? E.serviceUpdate : W.permission;
      subtitle = U
        ? W.repairLead
        : V
          ? W.updateLead
          : windows
            ? fillTemplate(W.windowsPermission, { yes: Ws.yes })
            : W.macPermission;
      detail =
        s.error === "cancelled" ? `<p class="onboarding-status" role="status">${escapeHtml(W.cancelled)}</p>` : errorAlert();
      primary = actionButton(U ? E.restartService : V ? E.updateButton : W.continue, "onboarding-setup", "btn pro");
      secondary = actionButton(W.later, "onboarding-later", "tbtn");
      if (windows && !U && s.setupState !== "rebootRequired") {
        detail += `<div class="onboarding-permission"><p>${escapeHtml(W.windowsGuide)}</p><p>${escapeHtml(W.windowsNoPrompt)}</p></div>`;
      }
      if (s.setupState === "rebootRequired") {
        subtitle = E.reboot;
        detail = errorAlert();
        primary = "";
        secondary = actionButton(E.checkAgain, "admit", "tbtn", "refresh");
      }
    } else if (s.phase === "connected") {
      return completionView(W, windows);
    } else if (["loading", "connecting", "disconnecting", "updating", "restarting"].includes(s.phase)) {
      detail = errorAlert();
      primary = "";
      if (s.phase === "connecting") secondary = actionButton(E.cancel, "disconnect", "tbtn");
    }
  }

  if (s.phase === "disconnected" && isConnectionFailure(s.error) && !X) {
    detail = "";
    if (s.error === "windowsRegistryCorrupt" || s.error === "installationCorrupt") {
      title = W[s.error];
      primary = tryAgain();
    } else {
      const titles = {
        conflictingNetwork: W.networkConflict,
        dnsUnavailable: W.dnsUnavailable,
        routingFailed: W.routingFailed,
        ...(windows ? { networkUnavailable: W.networkUnavailable } : {}),
      };
      if (titles[s.error]) {
        title = titles[s.error];
        primary = tryAgain();
        const checks = (items) =>
          `<ol class="onboarding-network-steps">${items.map((t) => `<li>${escapeHtml(t)}</li>`).join("")}</ol>`;
        detail = windows
          ? `<details class="onboarding-network-more"><summary>${escapeHtml(W.moreChecks)}</summary>` +
            `${checks([W.checkVPN, W.checkDNS, W.checkNetwork])}${networkConflictsView()}</details>`
          : `${networkConflictsView()}<p class="onboarding-network-step">${escapeHtml(W.checkVPN)}</p>` +
            `<details class="onboarding-network-more"><summary>${escapeHtml(W.moreChecks)}</summary>` +
            `${checks([W.checkDNS, W.checkNetwork])}</details>`;
      }
    }
  }

  const contextual = Boolean(s.error) || ["setup", "update", "access", "signingIn"].includes(s.phase);
  return (
    `<section class="first onboarding" data-phase="${escapeHtml(s.phase)}">${dragStrip}${languageSwitch(W)}` +
    `<div class="onboarding-content"><div class="first-art">${art}</div>` +
    `<div class="onboarding-copy"><h1 id="welcome-title" tabindex="-1">${titleHtml(title)}</h1>` +
    `${subtitle ? `<p class="lead">${escapeHtml(subtitle)}</p>` : ""}</div>` +
    (detail ? `<div class="onboarding-detail" tabindex="0">${detail}</div>` : "") +
    `<div class="onboarding-actions">${primary ? `<div class="onboarding-primary">${primary}</div>` : ""}` +
    `${secondary ? `<div class="onboarding-secondary">${secondary}</div>` : ""}</div></div>` +
    `<div class="onboarding-support">${supportLink(contextual)}</div></section>`
  );
}
