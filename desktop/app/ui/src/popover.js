// The popover under the menu-bar item: one hero that says what the VPN is doing with
// the one or two actions that fit, and while a connection phase is shown the facts,
// the route card, the access card and an update offer.

import { displayError, isConnectionFailure } from "./errors.js";
import { daysLeft, daysLeftText, formatBytes, formatDuration, formatLongDate } from "./format.js";
import {
  actionButton, appIconImage, errorAlert, escapeHtml, iconSvg, mascotImage, promoField, serviceText, supportLink,
} from "./markup.js";
import { currentPlatform, isBusy, isSignedIn, pageStore } from "./store.js";
import { fillTemplate, textsFor } from "./texts.js";
import { popoverUi, routingNoticeUi } from "./views.js";
import { welcomeTexts } from "./welcome-texts.js";

const connectionPhases = ["connected", "connecting", "disconnecting", "disconnected"];

function texts() {
  return textsFor(pageStore.state.language, currentPlatform());
}

const ru = () => pageStore.state.language === "ru";
const say = (en, rus) => (ru() ? rus : en);

export function routingLocked() {
  const { updateRequired, phase } = pageStore.state;
  return (
    isBusy() ||
    updateRequired === true ||
    ["loading", "connecting", "disconnecting", "updating", "restarting", "uninstalled"].includes(phase)
  );
}

function protectionDisconnect(E) {
  return pageStore.state.protectionActive === true ? actionButton(E.disconnect, "disconnect", "btn secondary", "power") : "";
}

export function systemSettingsButton() {
  if (currentPlatform() !== "macos" || pageStore.state.setupState !== "approvalRequired") return "";
  return `<button data-action="openSystemSettings">${escapeHtml(say("Open System Settings", "Открыть настройки системы"))}</button>`;
}

const hint = (text) => `<p class="hint">${escapeHtml(text)}</p>`;

export function isRepairCase() {
  return pageStore.state.updateProgress?.error === "updateRepairRequired";
}

export function heroView() {
  const state = pageStore.state;
  const E = texts();
  const P = () => protectionDisconnect(E);
  const { phase, error, access } = state;
  const language = state.language;
  const platform = currentPlatform();

  if (isRepairCase()) {
    return {
      tone: "err",
      mascot: "offline",
      title: say("Repair Velko VPN", "Восстановите Велко VPN"),
      subtitle: displayError("updateRepairRequired", language, platform),
      body: actionButton(say("Get the installer", "Скачать установщик"), "update", "btn pro") + P(),
    };
  }
  if (phase === "updating" || phase === "restarting") {
    const progress = state.updateProgress ?? {};
    const subtitle =
      progress.phase === "downloading" ? E.updateDownloading : progress.phase === "verifying" ? E.updateVerifying : E.updateInstalling;
    const percent = Math.min(100, Math.max(4, Number(progress.percent) || 0));
    const meter = progress.phase === "downloading" ? `<div class="meter"><i style="width:${percent}%"></i></div>` : "";
    return { tone: "con", mascot: "connecting", moving: true, title: E.updating, subtitle, body: meter + hint(E.updateFlow) };
  }
  if (state.remoteUpdateRequired === true) {
    return {
      tone: "err", mascot: "offline", title: E.updateRequired, subtitle: E.updateRequiredHint,
      body: actionButton(E.updateNow, "update", "btn pro") + P(),
    };
  }
  if (phase === "disconnected" && (error === "busy" || (!error && isBusy()))) {
    return {
      tone: "con",
      mascot: "connecting",
      moving: true,
      title: say("Velko is finishing the previous step", "Велко завершает предыдущий шаг"),
      subtitle: displayError("busy", language, platform),
      body: isBusy()
        ? actionButton(E.cancel, "disconnect", "btn secondary", "x")
        : actionButton(E.connect, "connect", "btn pro", "power") + P(),
    };
  }
  if (phase === "loading") return { tone: "", mascot: "sleeping-head", title: E.appName, subtitle: E.loading, body: P() };
  if (phase === "signedOut") {
    return { tone: "", mascot: "walking", title: E.signedOut, subtitle: E.signedOutHint, body: actionButton(E.signIn, "signIn", "btn pro") + P() };
  }
  if (phase === "signingIn") {
    return {
      tone: "con", mascot: "connecting", moving: true, title: E.signingIn, subtitle: E.signingInHint,
      body: actionButton(E.cancel, "cancelSignIn", "btn secondary") + P(),
    };
  }
  if (phase === "access" && (access === "suspended" || access === "paused")) {
    const suspended = access === "suspended";
    return {
      tone: "err",
      mascot: "offline",
      title: suspended ? E.accessPaused : E.registrationsPaused,
      subtitle: suspended ? E.suspendedHint : E.registrationsPausedHint,
      body: actionButton(E.checkAgain, "admit", "btn secondary", "refresh") + P(),
    };
  }
  if (phase === "access") {
    const expired = access === "expired";
    const subtitle =
      expired && state.grantExpiresAt !== undefined
        ? fillTemplate(E.endedOn, { date: formatLongDate(state.grantExpiresAt, language) })
        : E.stepAccessHint;
    return {
      tone: "",
      icon: true,
      title: expired ? E.accessEnded : E.stepAccess,
      subtitle,
      body:
        promoField(E.promoCode, { label: E.activate, action: "redeemPromo" }, E.promoCode) +
        P() +
        `<div class="sub-actions">${actionButton(expired ? E.renew : E.subscription, "openBilling", "tbtn")}` +
        `${actionButton(E.checkAgain, "admit", "tbtn")}</div>`,
    };
  }
  if (phase === "setup" && state.setupState === "unreachable") {
    return {
      tone: "err", mascot: "offline", title: E.serviceUnreachable, subtitle: E.serviceUnreachableHint,
      body: actionButton(E.restartService, "setup", "btn pro", "refresh") + P() + hint(E.restartServiceHint),
    };
  }
  if (phase === "setup" || phase === "update") {
    const setup = phase === "setup";
    const note =
      state.setupState === "approvalRequired" ? E.approval : state.setupState === "rebootRequired" ? E.reboot : E.setupPermission;
    return {
      tone: "",
      mascot: "smart-routing",
      title: setup ? E.setupNeeded : E.serviceUpdate,
      subtitle: setup ? E.setupNeededHint : E.serviceUpdateHint,
      body: actionButton(setup ? E.setupButton : E.updateButton, "setup", "btn pro") + P() + systemSettingsButton() + hint(note),
    };
  }
  if (phase === "connected") {
    return {
      tone: "on", mascot: "connected", title: E.connected,
      subtitle: state.activeTransport === "vless" ? E.backupChannel : "",
      body: actionButton(E.disconnect, "disconnect", "btn secondary", "power"),
    };
  }
  // A connect the host has queued (right after "Sign in and connect", say) is on its way,
  // not resting.
  const queued = phase === "disconnected" && state.desiredConnected === true && !error && state.protectionActive !== true;
  if (phase === "connecting" || queued) {
    const subtitle =
      state.protectionActive === true
        ? E.killSwitchBlocking
        : state.connectingStage === "fallback"
          ? E.connectingFallback
          : say("This usually takes a few seconds.", "Обычно это занимает несколько секунд.");
    return {
      tone: "con", mascot: "connecting", moving: true, title: E.connecting, subtitle,
      body: actionButton(E.cancel, "disconnect", "btn secondary", "x"),
    };
  }
  if (phase === "disconnecting") {
    return {
      tone: "con", mascot: "sleeping-head", title: E.disconnecting, subtitle: E.normalNetwork,
      body: `<button class="btn secondary" disabled>${escapeHtml(E.disconnecting)}</button>`,
    };
  }
  if (isConnectionFailure(error)) {
    return {
      tone: "err",
      mascot: "offline",
      title: say("Velko curled up", "Велко свернулся"),
      subtitle: displayError(error, language, platform),
      body: networkConflictsView() + actionButton(say("Try again", "Попробовать снова"), "connect", "btn pro", "refresh") + P(),
    };
  }
  const protection = state.protectionActive === true;
  return {
    tone: protection ? "err" : "",
    mascot: protection ? "offline" : "sleeping-head",
    title: E.disconnected,
    subtitle: protection ? E.killSwitchBlocking : `${E.normalNetwork}.`,
    body: actionButton(E.connect, "connect", "btn pro", "power") + P(),
  };
}

export function networkConflictsView() {
  const state = pageStore.state;
  if (state.phase !== "disconnected" || !["conflictingNetwork", "dnsUnavailable", "routingFailed"].includes(state.error)) {
    return "";
  }
  const windows = currentPlatform() === "windows";
  const conflicts = Array.isArray(state.networkConflicts) ? state.networkConflicts : [];
  if (windows && conflicts.length === 0) return "";
  const W = welcomeTexts(state.language, currentPlatform());
  if (conflicts.length === 0) return `<div class="network-conflicts" role="status"><p>${escapeHtml(W.appUnknown)}</p></div>`;
  const items = conflicts
    .map(
      (item) =>
        `<li><b>${serviceText(item?.name)}</b> ${serviceText(item?.process)} · PID ${escapeHtml(item?.pid)} ` +
        `${escapeHtml(item?.evidence === "dnsListener" ? W.dnsListener : W.runningApp)}</li>`,
    )
    .join("");
  return (
    `<div class="network-conflicts" role="status"><p class="network-conflicts-heading">${escapeHtml(W.detectedApps)}</p>` +
    `<ul>${items}</ul><p>${escapeHtml(W.causeUnconfirmed)}</p></div>`
  );
}

export function pendingRoutingNote() {
  if (pageStore.state.routingPending !== true) return "";
  const E = texts();
  const disabled = routingLocked() ? " disabled" : "";
  return (
    `<div class="note pending" role="status"><span>${escapeHtml(E.routingPendingHint)}</span>` +
    `<button class="btn" data-action="retry-country-routing"${disabled}>${escapeHtml(E.retry)}</button></div>`
  );
}

export function routingNoticeView() {
  if (pageStore.state.routingNotice !== true || routingNoticeUi.dismissed) return "";
  const E = texts();
  return (
    `<section class="note routing-notice" aria-labelledby="routing-notice-title" data-key="routing-notice">` +
    `<div class="routing-notice-head"><h2 id="routing-notice-title">${escapeHtml(E.routingNoticeTitle)}</h2>` +
    `<button class="routing-notice-x" data-action="dismissRoutingNotice" aria-label="${escapeHtml(E.close)}">${iconSvg("x")}</button></div>` +
    `<p>${escapeHtml(E.routingNoticeBody)}</p><div class="routing-notice-actions">` +
    `<button class="btn" data-action="restartComputer">${escapeHtml(E.restartNow)}</button>` +
    `<button class="tbtn" data-action="dismissRoutingNotice">${escapeHtml(E.later)}</button></div></section>`
  );
}

function connectionFacts(E) {
  const state = pageStore.state;
  const connected = state.phase === "connected";
  const totals = connected && state.statisticsAvailable === true;
  const value = (id, text) => `<dd id="${id}">${escapeHtml(text)}</dd>`;
  return (
    `<dl class="facts" data-key="facts">` +
    `<div><dt>${escapeHtml(E.session)}</dt>${value("session-time", connected && state.connectedSince ? formatDuration(state.connectedSince) : "—")}</div>` +
    `<div><dt>${escapeHtml(E.download)}</dt>${value("received-total", totals ? formatBytes(state.receivedBytes, state.language) : "—")}</div>` +
    `<div><dt>${escapeHtml(E.upload)}</dt>${value("sent-total", totals ? formatBytes(state.sentBytes, state.language) : "—")}</div></dl>`
  );
}

export function effectiveCountryRouting(state = pageStore.state) {
  if (state.phase === "connected") return state.appliedCountryRouting ?? null;
  return state.countryRouting;
}

function routesCard(E) {
  const state = pageStore.state;
  const routed = effectiveCountryRouting();
  const direct = routed === true;
  const fork = direct
    ? '<svg class="fork" viewBox="0 0 26 80" aria-hidden="true"><circle class="origin" cx="5" cy="40" r="3"/>' +
      '<path class="vpn" d="M5 40 C5 20 13 20 21 20"/><circle class="vpn" cx="21" cy="20" r="3"/>' +
      '<path class="direct" d="M5 40 C5 60 13 60 21 60"/><circle class="direct" cx="21" cy="60" r="3"/></svg>'
    : '<svg class="fork single" viewBox="0 0 26 40" aria-hidden="true"><circle class="origin" cx="5" cy="20" r="3"/>' +
      '<path class="vpn" d="M5 20 H21"/><circle class="vpn" cx="21" cy="20" r="3"/></svg>';
  const vpnLane =
    `<div class="lane vpn"><span>${escapeHtml(direct ? E.vpnLane : E.allTraffic)}</span>` +
    `<button class="how lane-loc" data-action="open-settings" data-settings-tab="general" title="${escapeHtml(E.locationFinland)}">` +
    `${escapeHtml(E.locationShort)}</button></div>`;
  const hasApps = Array.isArray(state.apps) && state.apps.length > 0;
  const directLane = direct
    ? `<div class="lane direct"><span>${escapeHtml(hasApps ? E.countrySitesApps : E.countrySites)}</span>` +
      `<span class="how">${escapeHtml(E.directTag)}</span></div>`
    : "";
  const applying = routed === null && state.routingPending !== true ? hint(E.routingApplying) : "";
  return (
    `<div class="group-head"><span class="sec">${escapeHtml(E.routing)}</span></div>` +
    `<div class="lanes${state.phase === "connected" ? "" : " idle"}">${fork}<div>${vpnLane}${directLane}</div></div>` +
    `${applying}${pendingRoutingNote()}` +
    `<button class="row-link" data-action="open-settings" data-settings-tab="routing">${escapeHtml(E.routingSettings)}` +
    `${iconSvg("chevron", "i chev")}</button>`
  );
}

function accessCard(E) {
  const state = pageStore.state;
  const language = state.language;
  let line;
  let meter = "";
  if (state.grantExpiresAt !== undefined) {
    const days = daysLeft(state.grantExpiresAt);
    line =
      `${escapeHtml(fillTemplate(E.accessUntil, { date: formatLongDate(state.grantExpiresAt, language) }))} ` +
      `<em>${escapeHtml(daysLeftText(days, language))}</em>`;
    const fill = Math.min(100, Math.max(3, (days / 30) * 100));
    meter = `<div class="meter"><i style="width:${Number(fill.toFixed(1))}%"></i></div>`;
  } else {
    line = `${escapeHtml(E.accessActive)} <em>${escapeHtml(E.noEndDate)}</em>`;
  }
  const tail = popoverUi.promoOpen
    ? promoField(E.promoCode, { label: E.activate, action: "redeemPromo" }, E.promoCode, "btn pro", true)
    : `<div class="links">${actionButton(E.renew, "openBilling", "tbtn")}${actionButton(E.addPromo, "open-promo", "tbtn")}</div>`;
  return `<div class="card access" data-key="access"><p class="acc">${line}</p>${meter}${tail}</div>`;
}

function updateOffer(E) {
  const state = pageStore.state;
  const offer = state.availableUpdate;
  if (!offer || state.remoteUpdateRequired === true || state.phase === "updating" || state.phase === "restarting") return "";
  const version = escapeHtml(offer.version);
  const progress = state.updateProgress?.version === offer.version ? state.updateProgress : undefined;
  let text;
  let button;
  if (progress?.phase === "ready") {
    text = fillTemplate(escapeHtml(E.updateReady), { version });
    button = E.restartToUpdate;
  } else if (progress?.phase === "downloading" || progress?.phase === "verifying") {
    text = fillTemplate(escapeHtml(E.updateBackgroundDownloading), { version });
    if (progress.phase === "downloading" && Number(progress.percent) > 0) text += ` ${Number(progress.percent)}%`;
    button = E.updateNow;
  } else {
    text = fillTemplate(escapeHtml(E.updateAvailable), { version });
    button = E.updateNow;
  }
  return `<div class="card update-offer" data-key="update-offer"><span>${text}</span>${actionButton(button, "update", "btn")}</div>`;
}

export function popoverView() {
  const state = pageStore.state;
  const E = texts();
  const incident = state.phase === "disconnected" && isConnectionFailure(state.error);
  const heroExplains = incident || (state.phase === "disconnected" && state.error === "busy") || isRepairCase();
  const session = connectionPhases.includes(state.phase) && !incident;
  const hero = heroView();
  const art = hero.icon ? appIconImage("hero-icon") : mascotImage(hero.mascot, hero.moving ? "moving" : undefined);
  const heroClasses = ["hero", hero.tone, session && state.remoteUpdateRequired !== true ? "connection" : ""]
    .filter(Boolean)
    .join(" ");
  let foot = "";
  if (incident) {
    foot = `<div class="hero-foot">${supportLink(true)}${actionButton(E.dismiss, "dismiss-error", "tbtn")}</div>`;
  } else if (state.remoteUpdateRequired === true || state.setupState === "unreachable") {
    foot = supportLink(true);
  }
  const account = state.username
    ? `<button class="account-link" data-action="open-settings" data-settings-tab="account" ` +
      `aria-label="${escapeHtml(`${E.account}: ${state.username}`)}"><span class="av">${iconSvg("user")}</span>` +
      `${serviceText(state.username, "svc username")}</button>`
    : "";
  return (
    `<section class="pop">` +
    `<div class="ptop">${appIconImage("ptop-icon")}<span class="pname">${escapeHtml(E.appName)}</span>` +
    `<button class="gb" data-action="open-settings" aria-label="${escapeHtml(E.settings)}">${iconSvg("gear")}</button></div>` +
    routingNoticeView() +
    `<div class="${heroClasses}" data-key="hero"><div class="hd">${art}<div class="head">` +
    `<h1>${escapeHtml(hero.title)}</h1>${hero.subtitle ? `<p>${escapeHtml(hero.subtitle)}</p>` : ""}</div></div>` +
    `${hero.body}${foot}</div>` +
    (state.error && !heroExplains ? errorAlert() : "") +
    (session ? `${connectionFacts(E)}<div class="route-slot" data-key="routes">${routesCard(E)}</div>` : "") +
    (isSignedIn() && state.access === "active" && session ? accessCard(E) : "") +
    updateOffer(E) +
    `<div class="pfoot">${account}${supportLink()}${actionButton(E.quit, "quit", "q", "power")}</div></section>`
  );
}

/** A reopened popover never shows a half-typed code. */
export function installPopoverVisibility() {
  document.addEventListener("visibilitychange", () => {
    if (document.hidden && popoverUi.promoOpen) {
      popoverUi.promoOpen = false;
      pageStore.promo = "";
      pageStore.render();
    }
  });
}

export { say };
