// A fixture surface over the page's real modules, for tests of single pieces: a keyed
// list, the promo field and a text area, drawn from window.__fixture.
import { hostAction, submitPromo } from "../../src/actions.js";
import { installDispatch } from "../../src/dispatch.js";
import { escapeHtml, promoField } from "../../src/markup.js";
import { morphInto } from "../../src/morph.js";
import { fitWindowHeight, measureSurface, renderPage, surfaceHandlers } from "../../src/render.js";
import { start } from "../../src/start.js";
import { acceptState, pageStore } from "../../src/store.js";

window.__fixture = { items: ["a", "b", "c"], draft: "", height: 0, names: [] };

surfaceHandlers.render = () => {
  const f = window.__fixture;
  const items = f.items.map((item) => `<li data-key="${escapeHtml(item)}">${escapeHtml(item)}</li>`).join("");
  const names = f.names.map((name) => `<span class="name">${escapeHtml(name)}</span>`).join("");
  const filler = f.height ? `<div style="height:${f.height}px"></div>` : "";
  return (
    `<ul>${items}</ul>${promoField("code", { label: "Go", action: "redeemPromo" })}` +
    `<textarea data-focus="support-draft">${escapeHtml(f.draft)}</textarea>` +
    `<p id="user">${escapeHtml(pageStore.state.username ?? "")}</p>${names}${filler}` +
    `<b id="received-total"></b><b id="sent-total"></b><b id="session-time"></b>`
  );
};

window.__ui = { acceptState, fitWindowHeight, hostAction, measureSurface, morphInto, pageStore, renderPage, submitPromo };
installDispatch();
start();
