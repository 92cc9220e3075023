// The settings window. Its tabs draw from the same store as the popover.

import { errorAlert, escapeHtml } from "./markup.js";
import { currentPlatform, pageStore } from "./store.js";
import { textsFor } from "./texts.js";

export function settingsView() {
  const t = textsFor(pageStore.state.language, currentPlatform());
  return (
    `<div class="mset" data-key="mset"><div class="ttl">${escapeHtml(t.settings)}</div>${errorAlert()}` +
    `<div class="form"><div class="fl">${escapeHtml(t.version)}</div><div class="fc">${escapeHtml(
      pageStore.state.appVersion ?? "",
    )}</div></div></div>`
  );
}
