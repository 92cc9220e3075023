// Page-local view records that survive redraws: open promo fields, the settings tab,
// the open confirmation, the routing notice's answer, the site field's text and a
// setup waiting for review. They never reach the host.

import { readStorage, writeStorage } from "./shell.js";

export const settingsTabs = Object.freeze(["general", "routing", "account", "updates", "agents", "support"]);

function storedTab() {
  const value = readStorage("settings-tab");
  return settingsTabs.includes(value) ? value : "general";
}

export const popoverUi = { promoOpen: false };
export const settingsUi = { tab: storedTab(), promoOpen: false, confirmation: null, info: null, routingSection: "sites" };
export const routingNoticeUi = { dismissed: false };
export const siteDraft = { url: "" };
export const review = { setupReview: null };

export function rememberSettingsTab(tab) {
  settingsUi.tab = tab;
  writeStorage("settings-tab", tab);
}
