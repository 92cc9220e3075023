// Page-local view records that survive redraws: which promo field is open, which
// settings tab is shown and which confirmation waits. They never reach the host.

import { readStorage, writeStorage } from "./shell.js";

export const settingsTabs = Object.freeze(["general", "routing", "account", "updates", "agents", "support"]);

function storedTab() {
  const value = readStorage("settings-tab");
  return settingsTabs.includes(value) ? value : "general";
}

export const popoverUi = { promoOpen: false };
export const settingsUi = { tab: storedTab(), promoOpen: false, confirm: null };

export function rememberSettingsTab(tab) {
  settingsUi.tab = tab;
  writeStorage("settings-tab", tab);
}
