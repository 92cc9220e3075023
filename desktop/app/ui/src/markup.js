// Markup building blocks shared by every surface. Views build strings; every text from
// the snapshot, a dictionary or the user passes through escapeHtml, attributes included.

import { displayError } from "./errors.js";
import { currentPlatform, isBusy, pageStore } from "./store.js";
import { textsFor } from "./texts.js";
import { assetUrl } from "./assets.js";

export const productInfo = Object.freeze({
  displayName: "Велко VPN",
  appFile: "VelkoVPN",
  stateFolder: "VelkoVPN",
  cliBinary: "velko",
  bundleId: "com.velkovpn.desktop",
  version: "0.4.5",
});

export const alwaysEnabledActions = Object.freeze([
  "disconnect", "cancelSignIn", "reopenSignIn", "quit", "cancel-confirm", "onboarding-later", "onboarding-controls",
  "open-settings", "open-promo", "cancel-promo", "dismiss-error", "open-support", "cancel-setup",
]);

const entities = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

export function escapeHtml(value) {
  if (value === null || value === undefined) return "";
  return String(value).replace(/[&<>"']/g, (c) => entities[c]);
}

/**
 * A text that comes from a service or the system (an account or device name, an app, a site):
 * escaped, and in a <bdi>, so that direction marks or overrides inside it cannot reorder
 * the page's text around it. Its class keeps a long one inside its line.
 */
export function serviceText(value, className = "svc") {
  return `<bdi class="${escapeHtml(className)}">${escapeHtml(value)}</bdi>`;
}

// Line drawings on a 24 × 24 grid, stroked in the current colour.
export const iconPaths = Object.freeze({
  chat: '<path d="M4 5h16v11H9l-5 4z"/><path d="M8 9h8M8 12h5"/>',
  gear: '<circle cx="12" cy="12" r="3"/><path d="M12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M4.9 19.1L7 17M17 7l2.1-2.1"/>',
  globe: '<circle cx="12" cy="12" r="9"/><path d="M3 12h18"/><path d="M12 3c3 3.2 3 14.8 0 18M12 3c-3 3.2-3 14.8 0 18"/>',
  split: '<path d="M4 12h6l4-5h5M14 17h5M10 12l4 5"/><path d="M17 5l2 2-2 2M17 15l2 2-2 2"/>',
  user: '<circle cx="12" cy="8" r="4"/><path d="M4 21c0-4 4-6 8-6s8 2 8 6"/>',
  refresh: '<path d="M20 11a8 8 0 1 0-2.3 5.7"/><path d="M20 4v7h-7"/>',
  power: '<path d="M12 3v9"/><path d="M6.3 6.3a8 8 0 1 0 11.4 0"/>',
  x: '<path d="M6 6l12 12M18 6L6 18"/>',
  ticket: '<path d="M3 7h18v3a2 2 0 0 0 0 4v3H3v-3a2 2 0 0 0 0-4z"/><path d="M14 7v2M14 11v2M14 15v2"/>',
  laptop: '<rect x="5" y="5" width="14" height="10" rx="1"/><path d="M2 19h20"/>',
  check: '<path d="M5 12l5 5 9-10"/>',
  copy: '<rect x="8" y="8" width="12" height="12" rx="2"/><path d="M16 8V4H4v12h4"/>',
  sparkle: '<path d="M12 3l2 7 7 2-7 2-2 7-2-7-7-2 7-2z"/>',
  house: '<path d="M3 11l9-7 9 7"/><path d="M5 10v10h14V10"/>',
  pencil: '<path d="M4 20l4-1 11-11-3-3L5 16z"/><path d="M14 6l3 3"/>',
  trash: '<path d="M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13"/>',
  robot: '<rect x="5" y="8" width="14" height="11" rx="3"/><path d="M12 4v4"/><circle cx="9.5" cy="13" r="1"/><circle cx="14.5" cy="13" r="1"/>',
  direct: '<path d="M3 12h17M14 6l6 6-6 6"/>',
  alert: '<path d="M12 3l10 18H2z"/><path d="M12 10v5"/><circle cx="12" cy="18" r="0.8" fill="currentColor"/>',
  server: '<rect x="3" y="4" width="18" height="12" rx="2"/><path d="M12 16v4M8 20h8"/>',
  plus: '<path d="M12 5v14M5 12h14"/>',
  info: '<circle cx="12" cy="12" r="9"/><path d="M12 11v6"/><circle cx="12" cy="7.5" r="0.8" fill="currentColor"/>',
  chevron: '<path d="M9 6l6 6-6 6"/>',
  download: '<path d="M12 4v11M7 10l5 5 5-5M5 20h14"/>',
  apple: '<path fill="currentColor" stroke="none" d="M16.5 12.6c0-2.4 2-3.5 2-3.6a4.4 4.4 0 0 0-3.4-1.9c-1.5-.2-2.9.9-3.6.9s-1.9-.8-3.1-.8A4.6 4.6 0 0 0 4.5 9.6c-1.7 2.9-.4 7.2 1.2 9.5.8 1.2 1.7 2.4 3 2.4 1.2 0 1.6-.8 3.1-.8s1.8.8 3.1.8 2.1-1.2 2.9-2.3a9.6 9.6 0 0 0 1.3-2.7 4.1 4.1 0 0 1-2.6-3.9zM14.1 5.4A4.2 4.2 0 0 0 15 2.5a4.3 4.3 0 0 0-2.8 1.4 4 4 0 0 0-1 2.8 3.5 3.5 0 0 0 2.9-1.3z"/>',
  chrome: '<circle cx="12" cy="12" r="9"/><circle cx="12" cy="12" r="3.5"/><path d="M12 8.5h8.5M9 13.8L4.8 6.5M15 13.8L10.8 21"/>',
  windows: '<path fill="currentColor" stroke="none" d="M3 5.5l7.5-1v7H3zM11.5 4.4L21 3v8.5h-9.5zM3 12.5h7.5v7L3 18.5zM11.5 12.5H21V21l-9.5-1.4z"/>',
});

export function iconSvg(name, className = "i") {
  const drawing = iconPaths[name] ?? "";
  return (
    `<svg class="${escapeHtml(className)}" viewBox="0 0 24 24" aria-hidden="true" fill="none" stroke="currentColor" ` +
    `stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round">${drawing}</svg>`
  );
}

export function actionButton(label, action, className = "btn", icon) {
  const disabled = isBusy() && !alwaysEnabledActions.includes(action) ? " disabled" : "";
  return (
    `<button class="${escapeHtml(className)}" data-action="${escapeHtml(action)}"${disabled}>` +
    `${icon ? iconSvg(icon) : ""}${escapeHtml(label)}</button>`
  );
}

export function switchRow(label, hint, setting, on, disabled = isBusy()) {
  return (
    `<div class="opt"><div>${escapeHtml(label)}${hint ? `<small>${escapeHtml(hint)}</small>` : ""}</div>` +
    `<button class="sw" role="switch" aria-checked="${on ? "true" : "false"}" aria-label="${escapeHtml(label)}" ` +
    `data-setting="${escapeHtml(setting)}"${disabled ? " disabled" : ""}></button></div>`
  );
}

export function segmentedControl(options, current, attribute) {
  const name = `data-${escapeHtml(attribute)}`;
  const disabled = isBusy() ? " disabled" : "";
  const buttons = options
    .map(
      ([value, label]) =>
        `<button role="radio" aria-checked="${value === current ? "true" : "false"}" ${name}="${escapeHtml(value)}"` +
        `${disabled}>${escapeHtml(label)}</button>`,
    )
    .join("");
  return `<div class="seg" role="radiogroup">${buttons}</div>`;
}

function texts() {
  return textsFor(pageStore.state.language, currentPlatform());
}

export function promoField(placeholder, button, labelText = texts().promoCode, buttonClass = "btn pro", withHead = false) {
  const t = texts();
  const label = `<label class="promo-label" for="promo-input">${escapeHtml(labelText)}</label>`;
  const head = withHead
    ? `<div class="promo-head">${label}${actionButton(t.cancel, "cancel-promo", "tbtn")}</div>`
    : label;
  const disabled = isBusy() ? " disabled" : "";
  const input =
    `<input id="promo-input" data-focus="promo" autocomplete="off" autocapitalize="characters" spellcheck="false" ` +
    `maxlength="64" placeholder="${escapeHtml(placeholder)}" value="${escapeHtml(pageStore.promo)}"${disabled}>`;
  const action = button ? actionButton(button.label, button.action, buttonClass) : "";
  return `<div class="fld">${head}<label class="field">${iconSvg("ticket")}${input}</label>${action}</div>`;
}

export function supportLink(contextual = false) {
  const russian = pageStore.state.language === "ru";
  const text = contextual ? (russian ? "Помочь разобраться?" : "Need a hand?") : russian ? "Поддержка" : "Support";
  return (
    `<button class="tbtn support-link" data-action="open-support"${contextual ? ' data-contextual="true"' : ""}>` +
    `${iconSvg("chat")}${escapeHtml(text)}</button>`
  );
}

export function errorAlert() {
  const { error, language } = pageStore.state;
  if (!error) return "";
  return (
    `<div class="alert" role="alert">${iconSvg("alert")}` +
    `<span>${escapeHtml(displayError(error, language, currentPlatform()))}${supportLink(true)}</span>` +
    `<button class="alert-x" data-action="dismiss-error" aria-label="${escapeHtml(texts().dismiss)}">${iconSvg("x")}</button></div>`
  );
}

export const mascotKeys = Object.freeze([
  "walking", "happy-head", "sleeping-head", "connected", "connecting", "smart-routing", "offline",
]);

export function mascotImage(key, extraClass) {
  const classes = ["mascot", key.endsWith("-head") ? "head" : "", extraClass ?? ""].filter(Boolean).join(" ");
  return `<img class="${escapeHtml(classes)}" src="${escapeHtml(assetUrl(key))}" alt="" draggable="false">`;
}

export function appIconImage(className = "app-icon") {
  return `<img class="${escapeHtml(className)}" src="${escapeHtml(assetUrl("app-icon"))}" alt="" draggable="false">`;
}

// The menu-bar glyph: a resting hedgehog's silhouette with a cut-out eye, in the text colour.
const trayGlyph =
  "data:image/svg+xml," +
  encodeURIComponent(
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path fill-rule="evenodd" fill="#000" ' +
      'd="M2 16c0-5 4-9 9-9 1 0 2 .2 3 .5L15 5l1 3 2-1-.5 3 2.5 1-2 1.5c1 1 2 2.5 2 3.5 0 1.5-1.5 2-3 2H5c-2 0-3-.8-3-2z' +
      'M16.5 13.2a1.2 1.2 0 1 0 0 .1z"/></svg>',
  );

export function trayGlyphImage(windowsVariant = false) {
  return `<img class="tray-glyph ${windowsVariant ? "windows" : "macos"}" src="${trayGlyph}" alt="Велко VPN" draggable="false">`;
}
