// The three surfaces' views in their plain form: what the VPN is doing, the shown
// error, and the one or two actions that make sense now. Each view is a string built
// from the store; the renderer merges it into the document.

import { actionButton, appIconImage, errorAlert, escapeHtml, mascotImage, supportLink } from "./markup.js";
import { formatBytes, formatDuration } from "./format.js";
import { currentPlatform, isSignedIn, pageStore } from "./store.js";
import { textsFor } from "./texts.js";

function texts() {
  return textsFor(pageStore.state.language, currentPlatform());
}

const mascots = {
  connected: "connected",
  connecting: "connecting",
  disconnecting: "connecting",
  disconnected: "sleeping-head",
  signedOut: "walking",
  signingIn: "walking",
  loading: "walking",
};

function heroTitle(state, t) {
  const titles = {
    loading: t.loading,
    signedOut: t.signedOut,
    signingIn: t.signingIn,
    access: t.accessNeeded,
    setup: t.setupNeeded,
    update: t.serviceUpdate,
    connected: t.connected,
    connecting: t.connecting,
    disconnecting: t.disconnecting,
    disconnected: t.disconnected,
    updating: t.updating,
    restarting: t.updating,
    uninstalled: t.appName,
  };
  return titles[state.phase] ?? t.appName;
}

function heroActions(state, t) {
  switch (state.phase) {
    case "signedOut":
      return actionButton(t.signIn, "signIn", "btn pro push");
    case "signingIn":
      return actionButton(t.cancel, "cancelSignIn", "btn secondary") + actionButton(t.retry, "reopenSignIn", "tbtn");
    case "access":
      return actionButton(t.checkAgain, "admit", "tbtn", "refresh");
    case "setup":
      return actionButton(t.setupButton, "setup", "btn pro");
    case "update":
      return actionButton(t.updateButton, "update", "btn pro");
    case "disconnected":
      return actionButton(t.connect, "connect", "btn pro", "power");
    case "connecting":
    case "connected":
      return actionButton(t.disconnect, "disconnect", "btn secondary", "power");
    default:
      return "";
  }
}

function facts(state, t) {
  if (state.phase !== "connected") return "";
  const totals = state.statisticsAvailable === true;
  const received = totals ? formatBytes(state.receivedBytes, state.language) : "—";
  const sent = totals ? formatBytes(state.sentBytes, state.language) : "—";
  const since = state.connectedSince ? formatDuration(state.connectedSince) : "—";
  return (
    `<div class="facts" data-key="facts">` +
    `<div><small>${escapeHtml(t.download)}</small><b id="received-total">${escapeHtml(received)}</b></div>` +
    `<div><small>${escapeHtml(t.upload)}</small><b id="sent-total">${escapeHtml(sent)}</b></div>` +
    `<div><small>${escapeHtml(t.session)}</small><b id="session-time">${escapeHtml(since)}</b></div></div>`
  );
}

function popover() {
  const state = pageStore.state;
  const t = texts();
  const tone = { connected: "on", connecting: "con" }[state.phase] ?? (state.error ? "err" : "");
  const mascot = mascots[state.phase];
  return (
    `<div class="pop" data-key="pop">` +
    `<div class="ptop">${appIconImage("ptop-icon")}<span class="pname">${escapeHtml(t.appName)}</span></div>` +
    `<section class="hero ${tone}" data-key="hero"><div class="hd">` +
    `${mascot ? mascotImage(mascot) : appIconImage("hero-icon")}` +
    `<h1>${escapeHtml(heroTitle(state, t))}</h1></div>` +
    `${errorAlert()}<div class="actions">${heroActions(state, t)}</div></section>` +
    `${facts(state, t)}` +
    `<div class="pfoot">${isSignedIn() ? `<span class="username">${escapeHtml(state.username)}</span>` : ""}` +
    `${supportLink()}${actionButton(t.settings, "open-settings", "tbtn", "gear")}` +
    `${actionButton(t.quit, "quit", "tbtn")}</div></div>`
  );
}

function onboarding() {
  const state = pageStore.state;
  const t = texts();
  const [first, second] = t.welcomeTitle.split("\n");
  return (
    `<div class="first" data-key="first"><div class="drag"></div><div class="onboarding">` +
    `<div class="first-art">${mascotImage("walking")}</div>` +
    `<h1 id="welcome-title" tabindex="-1">${escapeHtml(first)}<br>${escapeHtml(second ?? "")}</h1>` +
    `<p class="lead">${escapeHtml(t.welcomeLead)}</p>${errorAlert()}` +
    `<div class="onboarding-actions">${heroActions(state, t)}</div></div></div>`
  );
}

function settings() {
  const t = texts();
  return (
    `<div class="mset" data-key="mset"><div class="ttl">${escapeHtml(t.settings)}</div>${errorAlert()}` +
    `<div class="form"><div class="fl">${escapeHtml(t.version)}</div><div class="fc">${escapeHtml(
      pageStore.state.appVersion ?? "",
    )}</div></div></div>`
  );
}

export function renderSurface(name) {
  if (name === "main") return popover();
  if (name === "settings") return settings();
  return onboarding();
}

export function surfaceTitle(name) {
  return name === "settings" ? `Велко VPN — ${texts().settings}` : "Велко VPN";
}
