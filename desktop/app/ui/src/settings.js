// The settings window: a tab bar, the alert row, the open tab and the confirmation
// sheet. Switches and segments always show the snapshot's values, so a refused change
// leaves them as they were.

import { closePromo, hostAction } from "./actions.js";
import { formatRelativeDay } from "./format.js";
import {
  actionButton, errorAlert, escapeHtml, iconSvg, segmentedControl, serviceText, switchRow,
} from "./markup.js";
import { effectiveCountryRouting, pendingRoutingNote, routingLocked, routingNoticeView, systemSettingsButton } from "./popover.js";
import { currentPlatform, isBusy, pageStore, setShownError } from "./store.js";
import { fillTemplate, systemTexts, textsFor } from "./texts.js";
import { settingsUi, siteDraft } from "./views.js";

// Tabs drawn by other parts of the page (account, agents, support) install themselves here.
export const tabViews = {};

function texts() {
  return textsFor(pageStore.state.language, currentPlatform());
}

const say = (en, ru) => (pageStore.state.language === "ru" ? ru : en);

export function tabs() {
  const E = texts();
  return [
    ["general", "gear", E.general],
    ["routing", "split", E.routing],
    ["account", "user", E.account],
    ["updates", "refresh", E.updates],
    ["agents", "robot", say("Agents", "Агенты")],
    ["support", "chat", say("Support", "Поддержка")],
  ];
}

export function settingsRow(label, content, variant = " top") {
  return `<div class="fl${variant}">${escapeHtml(label)}</div><div class="fc">${content}</div>`;
}

function note(text, button, classes = "note pending") {
  return `<div class="${classes}" role="status"><span>${escapeHtml(text)}</span>${button}</div>`;
}

function killSwitchRow(E) {
  const s = pageStore.state;
  const on = s.killSwitch === true;
  let hint = "";
  if (s.protectionApprovalPending === true) hint = E.killSwitchApproval;
  else if (s.protectionActive === true) hint = E.killSwitchArmed;
  else if (on && s.phase !== "connected") hint = E.killSwitchReady;
  else if (!on) hint = E.killSwitchHint;
  let extra = "";
  if (s.protectionApprovalPending === true) {
    const S = systemTexts(s, currentPlatform());
    const steps = [
      fillTemplate(E.killSwitchApprovalStep1, { page: S.macOsLoginItems }),
      fillTemplate(E.killSwitchApprovalStep2, {
        extensions: S.macOsExtensions,
        networkExtensions: S.macOsNetworkExtensions,
        extensionName: "Velko VPN Session Protection",
        done: S.macOsDone,
      }),
      fillTemplate(E.killSwitchApprovalStep3, { allow: S.macOsAllow }),
    ];
    extra =
      `<div class="note kill-switch-steps"><b>${escapeHtml(E.killSwitchApprovalTitle)}</b><ol>` +
      `${steps.map((step) => `<li>${escapeHtml(step)}</li>`).join("")}</ol>` +
      `${actionButton(E.systemSettings, "openSystemSettings", "btn")}</div>`;
  } else if (on && s.protectionActive !== true && s.phase === "connected") {
    extra = note(E.killSwitchReconnectNote, actionButton(E.killSwitchReconnect, "reconnect", "btn"));
  }
  return settingsRow(E.killSwitch, switchRow(E.killSwitchToggle, hint, "killSwitch", on) + extra);
}

function protocolRow(E) {
  const s = pageStore.state;
  const mode = s.protocolMode ?? "auto";
  const control = segmentedControl(
    [["auto", E.protocolAuto], ["wireguard", E.protocolFast], ["vless", E.protocolBypass]],
    mode,
    "protocol-mode",
  );
  const mismatch =
    s.phase === "connected" &&
    ((mode === "vless" && s.activeTransport !== "vless") || (mode === "wireguard" && s.activeTransport !== "wireguard"));
  const reconnect = mismatch ? note(E.protocolReconnectNote, actionButton(E.protocolReconnect, "reconnect", "btn")) : "";
  return settingsRow(E.protocol, `${control}<p class="hint">${escapeHtml(E.protocolHint)}</p>${reconnect}`, " mid");
}

export function generalTab() {
  const s = pageStore.state;
  const E = texts();
  const startup =
    `<div class="opts">${switchRow(E.launch, "", "launchAtLogin", s.launchAtLogin === true)}` +
    `${switchRow(E.reconnect, E.reconnectHint, "autoConnect", s.autoConnect === true)}</div>` +
    (s.loginApprovalRequired === true
      ? `<div class="note"><span>${escapeHtml(E.loginApproval)}</span>${actionButton(E.systemSettings, "openSystemSettings", "btn")}</div>`
      : "");
  const location =
    `<div class="inline-row"><span class="loc-dot"></span><span class="loc-val">${escapeHtml(E.locationFinland)}</span>` +
    `<button class="door-inline" data-open-page="request-location">${escapeHtml(E.requestLocation)} ↗</button></div>`;
  const dedicated =
    `<div class="inline-row"><span class="muted">${escapeHtml(E.dedicatedIpShared)}</span>` +
    `<button class="door-inline" data-open-page="request-dedicated-ip">${escapeHtml(E.requestDedicatedIp)} ↗</button></div>` +
    `<p class="hint">${escapeHtml(E.dedicatedIpHint)}</p>`;
  return (
    settingsRow(E.startup, startup) +
    settingsRow(E.locationLabel, location) +
    settingsRow(E.dedicatedIpLabel, dedicated) +
    (typeof s.killSwitch === "boolean" ? killSwitchRow(E) : "") +
    protocolRow(E) +
    settingsRow(E.language, segmentedControl([["en", "English"], ["ru", "Русский"]], s.language, "language"), " mid") +
    (currentPlatform() === "windows"
      ? ""
      : settingsRow(E.menuBar, switchRow(E.trafficSpeed, "", "showTrafficSpeed", s.showTrafficSpeed === true)))
  );
}

function meter(percent) {
  const fill = Math.min(100, Math.max(4, Number(percent) || 0));
  return `<div class="meter"><i style="width:${fill}%"></i></div>`;
}

export function updatesTab() {
  const s = pageStore.state;
  const E = texts();
  const N = s.availableUpdate;
  const P = !N || s.updateProgress?.version === N.version ? s.updateProgress : undefined;
  const ready = Boolean(N) && P?.phase === "ready";
  const running = s.phase === "updating" || s.phase === "restarting";
  const background = Boolean(N) && !running && (P?.phase === "downloading" || P?.phase === "verifying");
  const version = N ? escapeHtml(N.version) : "";
  let status;
  if (ready) status = `${fillTemplate(escapeHtml(E.updateReady), { version })}.`;
  else if (background) {
    status = fillTemplate(escapeHtml(E.updateBackgroundDownloading), { version });
    if (P.phase === "downloading" && Number(P.percent) > 0) status += ` ${Number(P.percent)}%`;
  } else if (N) status = `${fillTemplate(escapeHtml(E.updateAvailable), { version })}.`;
  else if (s.updateCheckedAt !== undefined) {
    const when = formatRelativeDay(s.updateCheckedAt, s.language, E);
    status = `${escapeHtml(E.upToDate)} <span class="muted">${escapeHtml(fillTemplate(E.lastChecked, { when }))}</span>`;
  } else status = escapeHtml(E.notChecked);
  const hint = (text) => `<p class="hint">${escapeHtml(text)}</p>`;
  let control;
  if (running && P) control = meter(P.percent) + hint(E.updateFlow);
  else if (ready) control = actionButton(E.restartToUpdate, "update", "btn pro update-action") + hint(E.updateReadyHint);
  else if (background) control = meter(P.percent) + actionButton(E.updateNow, "update", "btn pro update-action") + hint(E.updateFlow);
  else if (N) control = actionButton(E.updateNow, "update", "btn pro update-action") + hint(E.updateFlow);
  else control = actionButton(E.checkUpdates, "checkUpdates", "btn quiet update-action", "refresh");
  const page = s.language === "ru" ? "changelog-ru" : "changelog-en";
  const versionLine =
    `<div class="ver-line"><span>${escapeHtml(E.appName)} ${escapeHtml(s.appVersion ?? "—")}</span>` +
    `<span class="ver-dot">·</span><button class="ver-link" data-open-page="${page}">${escapeHtml(E.whatsNew)} →</button></div>`;
  return (
    settingsRow(E.version, versionLine) +
    settingsRow(E.updateStatus, `<p class="update-status">${status}</p>${control}`) +
    settingsRow(E.thisDevice, actionButton(E.uninstallEllipsis, "ask-uninstall", "btn red", "trash"), " mid")
  );
}

// The order the site list is shown in: new sites on top, the rest where they were.
let siteDisplayOrder = [];

export function siteOrder(sites) {
  const current = Array.isArray(sites) ? sites.filter((site) => typeof site === "string") : [];
  const known = new Set(siteDisplayOrder);
  const fresh = current.filter((site) => !known.has(site));
  const kept = siteDisplayOrder.filter((site) => current.includes(site));
  siteDisplayOrder = [...fresh, ...kept];
  return siteDisplayOrder;
}

function infoToggle(id, label) {
  const open = settingsUi.info === id;
  return (
    `<button class="info" data-action="toggle-info" data-info="${id}" aria-expanded="${open ? "true" : "false"}" ` +
    `aria-controls="${id}-info" aria-label="${escapeHtml(label)}">${iconSvg("info")}</button>`
  );
}

function infoNote(id, text) {
  return settingsUi.info === id ? `<p class="info-note" id="${id}-info">${escapeHtml(text)}</p>` : "";
}

export function routingTab() {
  const s = pageStore.state;
  const E = texts();
  const R = effectiveCountryRouting();
  const locked = routingLocked();
  const disabled = locked ? " disabled" : "";
  const section = settingsUi.routingSection;
  const sites = siteOrder(s.sites);
  const apps = Array.isArray(s.apps) ? s.apps : [];
  const sideItem = (name, label, marker) =>
    `<button class="side-item" data-action="routing-section" data-section="${name}"` +
    `${section === name ? ' aria-current="true"' : ""}><span class="lbl">${escapeHtml(label)}</span>${marker}</button>`;
  const side =
    `<nav class="routing-side" aria-label="${escapeHtml(E.routing)}"><div class="routing-master">` +
    `<span id="split-routing-title">${escapeHtml(E.countryRouting)}</span>` +
    `<button class="sw" role="switch" aria-labelledby="split-routing-title" aria-checked="${s.countryRouting === true ? "true" : "false"}" ` +
    `data-setting="countryRouting"${disabled}></button></div>` +
    sideItem("country", E.countrySection, '<span class="dot"></span>') +
    sideItem("sites", E.sitesSection, `<span class="count">${sites.length}</span>`) +
    sideItem("apps", E.appsSection, `<span class="count">${apps.length}</span>`) +
    `</nav>`;
  let detail;
  if (section === "country") {
    const hint = R === null ? E.routingApplying : R === true ? E.countryRoutingHint : E.countryRoutingOffHint;
    detail = `<h2 id="routing-detail-title">${escapeHtml(E.countrySection)}</h2><p class="hint">${escapeHtml(hint)}</p>`;
  } else if (section === "apps") {
    const list = apps.length
      ? `<ul class="list">${apps
          .map(
            (app) =>
              `<li class="lr app-row" data-key="${escapeHtml(app.path)}"><div class="tx"><div class="app-name">${serviceText(app.name, "svc line")}</div>` +
              `<div class="app-path" title="${escapeHtml(app.path)}">${serviceText(app.path)}</div></div>` +
              `${app.available === false ? `<span class="tag warn">${escapeHtml(E.appUnavailable)}</span>` : ""}` +
              `<button class="rm" data-action="remove-app" data-path="${escapeHtml(app.path)}" ` +
              `aria-label="${escapeHtml(`${E.remove} ${app.name}`)}"${disabled}>${iconSvg("x")}</button></li>`,
          )
          .join("")}</ul>`
      : `<p class="hint">${escapeHtml(E.noApps)}</p>`;
    detail =
      `<div class="section-head"><h2 id="routing-detail-title">${escapeHtml(E.appExceptions)}</h2>${infoToggle("apps", E.aboutApps)}` +
      `<button class="tbtn add-app" data-action="add-app"${disabled}>${iconSvg("plus")}${escapeHtml(E.addApp)}</button></div>` +
      `${infoNote("apps", E.appsInfo)}${list}`;
  } else {
    const list = sites.length
      ? `<ul class="list">${sites
          .map(
            (site) =>
              `<li class="lr" data-key="${escapeHtml(site)}"><span class="tx">${serviceText(site)}</span>` +
              `<button class="rm text" data-action="remove-direct-site" data-domain="${escapeHtml(site)}" ` +
              `aria-label="${escapeHtml(`${E.remove} ${site}`)}"${disabled}>${escapeHtml(E.remove)}</button></li>`,
          )
          .join("")}</ul>`
      : `<p class="hint">${escapeHtml(E.noSites)}</p>`;
    const form =
      `<form class="fld" data-form="direct-site"><input name="site" data-focus="direct-site" inputmode="url" autocomplete="off" ` +
      `spellcheck="false" maxlength="2048" required value="${escapeHtml(siteDraft.url)}" placeholder="${escapeHtml(E.sitePlaceholder)}" ` +
      `aria-label="${escapeHtml(E.sitePlaceholder)}"${disabled}><button class="btn pro" type="submit"${disabled}>${escapeHtml(E.addSite)}</button></form>`;
    detail =
      `<div class="section-head"><h2 id="routing-detail-title">${escapeHtml(E.websiteExceptions)}</h2>${infoToggle("sites", E.aboutSites)}</div>` +
      `${infoNote("sites", E.sitesInfo)}${form}${list}`;
  }
  const classes = ["routing-detail", "direct-sites", section === "apps" ? "direct-apps" : ""].filter(Boolean).join(" ");
  return (
    `<div class="routing-pane">${routingNoticeView()}${pendingRoutingNote()}` +
    `<div class="routing-split"${R === false ? " data-routing-inactive" : ""}>${side}` +
    `<section class="${classes}" aria-labelledby="routing-detail-title">${detail}</section></div></div>`
  );
}

const listed = (list) => (Array.isArray(list) ? list.filter((entry) => typeof entry === "string") : []);

/**
 * Sends the site field's text as typed; the host validates and normalises it, and names
 * what it refuses. A save that added a site or a host empties the field; one that took
 * nothing new (the site and its host are listed already) says so and keeps the text.
 */
export async function addSite() {
  const text = siteDraft.url;
  if (routingLocked() || text.trim() === "") return;
  const { sites, hosts } = pageStore.state;
  const before = new Set([...listed(sites), ...listed(hosts)]);
  const ok = await hostAction("siteAdd", { siteURL: text });
  if (ok !== true) return;
  const after = [...listed(pageStore.state.sites), ...listed(pageStore.state.hosts)];
  if (!after.some((entry) => !before.has(entry))) {
    setShownError("duplicate_domain");
    pageStore.render();
    return;
  }
  if (siteDraft.url === text) {
    siteDraft.url = "";
    pageStore.render();
  }
}

export function confirmationSheet() {
  const confirmation = settingsUi.confirmation;
  if (!confirmation) return "";
  const E = texts();
  const rows = {
    switchAccount: [E.confirmSwitchAccount, E.changeAccount, "btn pro"],
    signOut: [E.confirmSignOut, E.signOut, "btn danger"],
    uninstall: [E.confirmUninstall, E.uninstall, "btn danger"],
  };
  const [text, label, className] = rows[confirmation] ?? [E.confirmRemove, E.removeDevice, "btn danger"];
  return (
    `<div class="scrim"><section class="sheet" role="alertdialog" aria-modal="true" aria-labelledby="confirm-text">` +
    `<p id="confirm-text">${escapeHtml(text)}</p><div class="sheet-actions">` +
    `<button class="btn secondary" data-action="cancel-confirm">${escapeHtml(E.cancel)}</button>` +
    `<button class="${className}" data-action="confirm"${isBusy() ? " disabled" : ""}>${escapeHtml(label)}</button></div></section></div>`
  );
}

export function confirm() {
  const confirmation = settingsUi.confirmation;
  settingsUi.confirmation = null;
  if (!confirmation) return;
  if (["switchAccount", "signOut", "uninstall"].includes(confirmation)) {
    closePromo();
    hostAction(confirmation);
  } else {
    hostAction("revoke", { deviceID: confirmation });
  }
}

export function settingsView() {
  const s = pageStore.state;
  const tab = settingsUi.tab;
  const list = tabs();
  const current = list.find(([id]) => id === tab) ?? list[3];
  const badge = s.availableUpdate || s.remoteUpdateRequired === true ? '<span class="tab-badge" aria-hidden="true"></span>' : "";
  const bar = list
    .map(
      ([id, icon, label]) =>
        `<button class="tab${id === tab ? " sel" : ""}" data-tab="${id}" aria-pressed="${id === tab ? "true" : "false"}">` +
        `${iconSvg(icon)}${id === "updates" ? badge : ""}<span>${escapeHtml(label)}</span></button>`,
    )
    .join("");
  const settingsButton = systemSettingsButton();
  const hideAlert = tab === "general" && s.protectionApprovalPending === true && s.error === "approvalRequired";
  const alertRow =
    tab !== "support" && (s.error || settingsButton)
      ? `<div class="alert-row">${hideAlert ? "" : errorAlert()}${settingsButton}</div>`
      : "";
  const formClass = { support: " support-form", account: " account-form", routing: " routing-form" }[tab] ?? "";
  let content;
  if (tabViews[tab]) content = tabViews[tab]();
  else if (tab === "general") content = generalTab();
  else if (tab === "routing") content = routingTab();
  else content = updatesTab();
  return (
    `<section class="mset${tab === "routing" ? " routing-settings" : ""}"><div class="ttl" data-drag-region>${escapeHtml(current[2])}</div>` +
    `<div class="tabs" data-drag-region>${bar}</div>${alertRow}<div class="form${formClass}">${content}</div></section>` +
    confirmationSheet()
  );
}
