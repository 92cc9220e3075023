// The page's input. Views carry no handlers: every control names what it does in data
// attributes, and these handlers on the document turn clicks, keys and typing into host
// actions, app commands and changes of the page's own records.

import { captureEvent } from "./analytics.js";
import { closePromo, hostAction, submitPromo, trackInteraction } from "./actions.js";
import { isBusy, currentPlatform, pageStore } from "./store.js";
import { inShell, invoke, startDragging, surface } from "./shell.js";
import { dismissError } from "./start.js";
import {
  approvalPoll, billingRecheck, driver, endBillingRecheck, startBillingRecheck,
} from "./onboarding.js";
import { routingLocked } from "./popover.js";
import { needsSetupReview, openSetupReview, setupReviewOpen } from "./review.js";
import { popoverUi, rememberSettingsTab, review, routingNoticeUi, settingsTabs, settingsUi, siteDraft } from "./views.js";

// Work of the settings surface's tabs (agents, support, sites, apps, confirmations),
// installed by that surface; the defaults do nothing.
export const settingsActions = {
  refreshAgents: () => {},
  changeAgent: () => {},
  confirm: () => {},
  addSite: () => {},
  addApp: () => {},
  openSupport: () => invoke("open_surface", { label: "settings" }).catch(() => {}),
  supportAction: () => {},
  saveLogs: () => {},
  supportDraft: () => {},
};

// The maker's pages the page may open, each with its analytics event.
const webPages = {
  "changelog-ru": { path: "/changelog/?utm_source=desktop_app", event: ["changelog clicked", { operation: "changelog" }] },
  "changelog-en": { path: "/en/changelog/?utm_source=desktop_app", event: ["changelog clicked", { operation: "changelog" }] },
  "request-location": { path: "/billing?utm_source=desktop_app#request-location", event: ["painted door opened", { feature: "location" }] },
  "request-dedicated-ip": { path: "/billing?utm_source=desktop_app#request-dedicated-ip", event: ["painted door opened", { feature: "dedicated_ip" }] },
  "request-devices": { path: "/billing?utm_source=desktop_app#request-devices", event: ["painted door opened", { feature: "more_devices" }] },
  "request-feature": { path: "/changelog/?utm_source=desktop_app#request", event: ["painted door opened", { feature: "other" }] },
};

/* global __VELKO_ORIGINS__ */
const websiteOrigin =
  typeof __VELKO_ORIGINS__ === "object" && __VELKO_ORIGINS__ !== null ? __VELKO_ORIGINS__.website : "https://www.velkovpn.com";

function openWebPage(name) {
  const page = webPages[name];
  if (!page) return;
  const [event, properties] = page.event;
  captureEvent(event, { ...properties, surface, platform: currentPlatform() });
  if (inShell) invoke("open_web_page", { page: name }).catch(() => {});
  else window.open(websiteOrigin + page.path, "_blank", "noopener,noreferrer");
}

export function setCountryRouting(on) {
  if (!routingLocked()) hostAction("countryRouting", { countryRouting: on });
}

function promoRecord() {
  return surface === "settings" ? settingsUi : popoverUi;
}

export function openPromoField() {
  pageStore.promo = "";
  promoRecord().promoOpen = true;
  pageStore.render();
  document.querySelector('[data-focus="promo"]')?.focus();
}

export function cancelPromoField() {
  promoRecord().promoOpen = false;
  pageStore.promo = "";
  pageStore.render();
}

function selectTab(tab) {
  if (tab !== settingsUi.tab) trackInteraction("vpn.tab.select", { screen: tab });
  rememberSettingsTab(tab);
  followTab(tab);
}

function followTab(tab) {
  settingsUi.tab = tab;
  settingsUi.promoOpen = false;
  pageStore.render();
  if (tab === "agents") settingsActions.refreshAgents();
  if (tab === "account" && pageStore.state.username) hostAction("devices");
}

function submitGesture(operation) {
  if (operation === "signIn") trackInteraction("vpn.sign_in");
  if (surface === "welcome") driver.begin(pageStore.state.username, false);
  const fieldPresent = Boolean(document.getElementById("promo-input"));
  if (operation === "signIn" && !fieldPresent) pageStore.promo = "";
  submitPromo(operation, fieldPresent).then((result) => {
    if (result === true && operation === "redeemPromo") {
      closePromo();
      pageStore.render();
    }
  });
}

function openSettings(button) {
  if (button.classList.contains("lane-loc")) {
    captureEvent("painted door opened", { feature: "location", surface, operation: "popover_location", platform: currentPlatform() });
  }
  const tab = button.getAttribute("data-settings-tab");
  if (["general", "routing", "account"].includes(tab)) rememberSettingsTab(tab);
  invoke("open_surface", { label: "settings" }).catch(() => {});
  if (surface === "welcome" && pageStore.state.phase === "connected") invoke("dismiss_onboarding").catch(() => {});
}

const interactions = {
  connect: "vpn.connection.connect",
  disconnect: "vpn.connection.disconnect",
  update: "vpn.update",
  openBilling: "vpn.plan",
  "onboarding-switch-account": "vpn.sign_in",
};

function runAction(action, button) {
  if (interactions[action]) trackInteraction(interactions[action]);
  if (needsSetupReview(action)) {
    openSetupReview(action);
    pageStore.render();
    return;
  }
  const state = pageStore.state;
  switch (action) {
    case "support-save-logs":
      return settingsActions.saveLogs();
    case "open-support":
      return settingsActions.openSupport(button.getAttribute("data-contextual") === "true");
    case "support-telegram":
    case "support-copy-draft":
    case "support-copy-handle":
      return settingsActions.supportAction(action, button);
    case "cancel-setup":
      review.setupReview = null;
      return pageStore.render();
    case "confirm-setup": {
      const operation = setupReviewOpen() ? review.setupReview.operation : undefined;
      review.setupReview = null;
      if (operation) hostAction(operation);
      else pageStore.render();
      return undefined;
    }
    case "onboarding-setup":
      if ((state.phase === "setup" || state.phase === "update") && state.remoteUpdateRequired !== true && state.busy !== true) {
        trackInteraction("vpn.onboarding.continue");
        driver.begin(state.username, true);
        hostAction("setup");
      }
      return undefined;
    case "onboarding-later":
      driver.cancel();
      endBillingRecheck();
      return invoke("dismiss_onboarding").catch(() => {});
    case "onboarding-controls":
      if (surface === "welcome" && state.phase === "connected" && state.remoteUpdateRequired !== true) {
        driver.cancel();
        endBillingRecheck();
        invoke("open_surface", { label: "main" }).catch(() => {});
      }
      return undefined;
    case "onboarding-check-access":
      trackInteraction("vpn.onboarding.check_access");
      driver.begin(state.username, false);
      return hostAction("admit");
    case "onboarding-switch-account":
      driver.cancel();
      endBillingRecheck();
      closePromo();
      return hostAction("switchAccount");
    case "cancelSignIn":
    case "disconnect":
      driver.cancel();
      return hostAction(action);
    case "reconnect":
      driver.cancel();
      return hostAction("disconnect").then((ok) => (ok === true ? hostAction("connect") : undefined));
    case "openSystemSettings":
      if (surface === "welcome") driver.waitForApproval(state.username);
      return hostAction("openSystemSettings");
    case "openBilling":
      if (surface === "welcome") {
        startBillingRecheck();
        driver.begin(state.username, false);
      }
      return hostAction("openBilling");
    case "remove-direct-site":
      if (!routingLocked()) hostAction("siteRemove", { siteURL: button.getAttribute("data-domain") ?? "" });
      return undefined;
    case "add-app":
      return settingsActions.addApp();
    case "routing-section": {
      const section = button.getAttribute("data-section");
      if (["country", "sites", "apps"].includes(section)) {
        settingsUi.routingSection = section;
        settingsUi.info = null;
        pageStore.render();
      }
      return undefined;
    }
    case "toggle-info": {
      const info = button.getAttribute("data-info");
      settingsUi.info = settingsUi.info === info ? null : info;
      return pageStore.render();
    }
    case "remove-app": {
      const path = button.getAttribute("data-path");
      if (!routingLocked() && path) hostAction("appRemove", { appPath: path });
      return undefined;
    }
    case "retry-country-routing":
      return setCountryRouting(state.countryRouting);
    case "dismissRoutingNotice":
    case "restartComputer":
      routingNoticeUi.dismissed = true;
      pageStore.render();
      return hostAction(action);
    case "open-settings":
      return openSettings(button);
    case "quit":
      return invoke("quit_app").catch(() => {});
    case "dismiss-error":
      return dismissError();
    case "open-promo":
      return openPromoField();
    case "cancel-promo":
      return cancelPromoField();
    case "ask-switch-account":
      settingsUi.confirmation = "switchAccount";
      return pageStore.render();
    case "ask-signout":
      settingsUi.confirmation = "signOut";
      return pageStore.render();
    case "ask-uninstall":
      settingsUi.confirmation = "uninstall";
      return pageStore.render();
    case "cancel-confirm":
      settingsUi.confirmation = null;
      return pageStore.render();
    case "confirm":
      return settingsActions.confirm();
    case "signIn":
    case "redeemPromo":
      return submitGesture(action);
    default:
      return hostAction(action);
  }
}

export function dispatchClick(event) {
  const button = event.target.closest?.("button");
  if (!button || button.disabled) return;
  const attribute = (name) => button.getAttribute(name);
  const state = pageStore.state;
  if (attribute("data-tab") !== null) return selectTab(attribute("data-tab"));
  if (attribute("data-agent-target") !== null && attribute("data-agent-operation") !== null) {
    return settingsActions.changeAgent(attribute("data-agent-target"), attribute("data-agent-operation"));
  }
  if (attribute("data-language") !== null) {
    const language = attribute("data-language");
    if (language !== state.language) hostAction("settings", { language });
    return undefined;
  }
  if (attribute("data-protocol-mode") !== null) {
    const mode = attribute("data-protocol-mode");
    if (mode !== (state.protocolMode ?? "auto")) hostAction("settings", { protocolMode: mode });
    return undefined;
  }
  if (attribute("data-setting") !== null) {
    const setting = attribute("data-setting");
    const on = attribute("aria-checked") !== "true";
    if (setting === "countryRouting") {
      trackInteraction("vpn.routing.toggle", { analyticsState: on ? "on" : "off" });
      return setCountryRouting(on);
    }
    if (setting === "showTrafficSpeed") trackInteraction("vpn.traffic_speed.toggle", { analyticsState: on ? "on" : "off" });
    return hostAction("settings", { [setting]: on });
  }
  if (attribute("data-open-page") !== null) return openWebPage(attribute("data-open-page"));
  if (attribute("data-confirm") !== null) {
    settingsUi.confirmation = attribute("data-confirm");
    return pageStore.render();
  }
  if (attribute("data-action") !== null) return runAction(attribute("data-action"), button);
  return undefined;
}

function trapTab(event) {
  const sheet = document.querySelector('[aria-modal="true"]');
  if (!sheet) return false;
  const focusable = [...sheet.querySelectorAll("button:not(:disabled), input:not(:disabled), a[href]")];
  if (focusable.length === 0) return false;
  const first = focusable[0];
  const last = focusable.at(-1);
  const inside = sheet.contains(document.activeElement);
  if (event.shiftKey && (document.activeElement === first || !inside)) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && (document.activeElement === last || !inside)) {
    event.preventDefault();
    first.focus();
  }
  return true;
}

function escapeChain() {
  if (review.setupReview) {
    review.setupReview = null;
    return pageStore.render();
  }
  if (settingsUi.confirmation) {
    settingsUi.confirmation = null;
    return pageStore.render();
  }
  if ((surface === "main" && popoverUi.promoOpen) || (surface === "settings" && settingsUi.promoOpen)) {
    return cancelPromoField();
  }
  if (surface === "welcome" && pageStore.state.phase === "signingIn") return hostAction("cancelSignIn");
  if (surface === "welcome" && inShell) {
    driver.cancel();
    return invoke("dismiss_onboarding").catch(() => {});
  }
  if (surface === "main" && inShell) return invoke("dismiss_popover").catch(() => {});
  return undefined;
}

export function installDispatch() {
  const root = document.getElementById("app");
  root.addEventListener("click", dispatchClick);
  root.addEventListener("input", (event) => {
    const name = event.target.getAttribute?.("data-focus");
    if (name === "direct-site") siteDraft.url = event.target.value;
    else if (name === "support-draft") settingsActions.supportDraft(event.target.value);
    else if (name === "promo") pageStore.promo = event.target.value;
  });
  root.addEventListener("submit", (event) => {
    const form = event.target;
    if (form.getAttribute?.("data-form") !== "direct-site") return;
    event.preventDefault();
    siteDraft.url = String(new FormData(form).get("site") ?? "");
    settingsActions.addSite();
  });
  document.addEventListener("keydown", (event) => {
    if (event.key === "Enter" && event.target.getAttribute?.("data-focus") === "promo" && root.contains(event.target)) {
      if (pageStore.promo.trim() === "") return;
      event.preventDefault();
      submitGesture(pageStore.state.phase === "signedOut" ? "signIn" : "redeemPromo");
    } else if (event.key === "Tab") {
      trapTab(event);
    } else if (event.key === "Escape") {
      escapeChain();
    }
  });
  document.addEventListener("pointerdown", (event) => {
    if (event.button === 0 && event.target.closest?.("[data-drag-region]") && !event.target.closest("button")) {
      startDragging();
    }
    if (
      surface === "main" && inShell && document.documentElement.getAttribute("data-frame") === "gutter" &&
      !event.target.closest?.(".pop")
    ) {
      if (popoverUi.promoOpen) {
        popoverUi.promoOpen = false;
        pageStore.render();
      }
      invoke("dismiss_popover").catch(() => {});
    }
  });
  if (surface === "settings") {
    window.addEventListener("storage", (event) => {
      if (event.key === "settings-tab" && settingsTabs.includes(event.newValue)) followTab(event.newValue);
    });
  }
  if (surface === "welcome") {
    window.addEventListener("focus", () => {
      approvalPoll(true);
      billingRecheck();
    });
  }
}

export { isBusy };
