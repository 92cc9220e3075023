// The preview: the page opened in an ordinary browser draws any surface in any state
// from the URL's query parameters, with sample data and no app, host or analytics.

import { productInfo } from "./markup.js";
import { knownPhases, defaultState } from "./store.js";
import { settingsTabs, popoverUi, rememberSettingsTab, settingsUi } from "./views.js";

function nextPatch(version) {
  const [major, minor, patch] = version.split(".").map(Number);
  return `${major}.${minor}.${patch + 1}`;
}

export function buildPreviewState(search = window.location.search, nowSeconds = Math.floor(Date.now() / 1000)) {
  const query = new URLSearchParams(search);
  const has = (name) => query.has(name);
  const value = (name) => query.get(name);
  const surface = value("surface") ?? "main";
  const phase = knownPhases.includes(value("phase")) ? value("phase") : surface === "welcome" ? "signedOut" : "connected";
  const base = defaultState();
  if (has("lang")) base.language = value("lang") === "ru" ? "ru" : "en";
  const countryRouting = value("countryRouting") !== "off";
  const state = {
    ...base,
    revision: 1,
    phase,
    busy: has("busy"),
    macosMajorVersion: has("macosVersion") ? Number(value("macosVersion")) : 26,
    setupState: value("setupState") ?? "unknown",
    setupComplete: phase !== "setup",
    helperInstalled: true,
    appVersion: productInfo.version,
    launchAtLogin: true,
    updateCheckedAt: nowSeconds - 3_600,
    receivedBytes: 432_642_458,
    sentBytes: 40_055_603,
    statisticsAvailable: value("stats") !== "unavailable",
    connectedSince: nowSeconds - 8_048,
    deviceLimit: 3,
    countryRouting,
    routingPending: has("routingPending"),
    routingNotice: has("routingNotice"),
    remoteUpdateRequired: has("requiredUpdate"),
    appliedCountryRouting: phase === "connected" ? (has("routingPending") ? !countryRouting : countryRouting) : null,
    devices: [
      { id: "device-1", name: "MacBook Air", status: "active", enforcement: "applied", current: true, lastHandshakeAt: nowSeconds },
      { id: "device-2", name: "Office PC", status: "active", enforcement: "applied", current: false, lastHandshakeAt: nowSeconds - 7_200 },
      { id: "device-3", name: "Old MacBook", status: "revoked", enforcement: "pending", current: false, lastHandshakeAt: nowSeconds - 3_456_000 },
      { id: "device-4", name: "Home desktop", status: "revoked", enforcement: "applied", current: false },
    ],
  };
  if (has("platform")) state.platform = value("platform");
  if (["ru", "en"].includes(value("systemLang"))) state.systemLanguage = value("systemLang");
  if (!["signedOut", "signingIn", "loading"].includes(phase)) {
    state.username = "anna@example.com";
    state.access = value("access") ?? (phase === "access" ? "expired" : "active");
    if (!has("unlimited")) state.grantExpiresAt = phase === "access" ? nowSeconds - 172_800 : nowSeconds + 1_296_000;
  }
  if (has("apps")) {
    state.apps = [
      { path: "/Applications/Telegram.app", name: "Telegram", available: true },
      { path: "/Users/anna/Applications/Old Tool.app", name: "Old Tool", available: false },
    ];
    state.sites = ["gosuslugi.ru", "example.by"];
  }
  if (has("error")) state.error = value("error");
  if (has("conflict")) {
    state.networkConflicts = [{ name: "Other VPN", process: "othervpnd", pid: 4242, evidence: "runningApp" }];
    if (value("conflict") === "dns") {
      state.networkConflicts.push({ name: "DNS Filter", process: "dnsfilterd", pid: 4343, evidence: "dnsListener" });
    }
  }
  if (has("update")) state.availableUpdate = { version: nextPatch(productInfo.version) };
  if (phase === "updating") state.updateProgress = { phase: "downloading", version: nextPatch(productInfo.version), percent: 42 };
  if (settingsTabs.includes(value("tab"))) rememberSettingsTab(value("tab"));
  if (has("promo")) {
    popoverUi.promoOpen = true;
    settingsUi.promoOpen = true;
  }
  if (has("confirm")) settingsUi.confirmation = value("confirm");
  if (has("info")) settingsUi.info = value("info");
  if (["country", "sites", "apps"].includes(value("section"))) settingsUi.routingSection = value("section");
  return state;
}
