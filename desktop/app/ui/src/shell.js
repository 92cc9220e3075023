// What the page knows about where it runs. Inside the app the shell defines a frozen
// `window.__VELKO__` before the page's own script: the window's label, `invoke` for the
// app's commands, `listen`/`unlisten` for its two events, and three window calls. Without
// it the page runs as the preview. Every call here returns a promise, whatever the
// bridge's own call returns, so callers handle one shape.

const bridge = typeof window !== "undefined" ? window.__VELKO__ : undefined;

export const inShell = bridge !== undefined && bridge !== null && typeof bridge.invoke === "function";

function query(name) {
  try {
    return new URLSearchParams(window.location.search).get(name);
  } catch {
    return null;
  }
}

export const surface = inShell ? String(bridge.label) : (query("surface") ?? "main");

export function urlParameter(name) {
  return query(name);
}

// The app answers a refused command with its error code; the web view may hand that
// code over as an Error whose message it is.
function reason(error) {
  return error instanceof Error ? error.message : error;
}

export function invoke(command, args = {}) {
  if (!inShell) return Promise.reject("unavailable");
  try {
    return Promise.resolve(bridge.invoke(command, args)).catch((error) => Promise.reject(reason(error)));
  } catch (error) {
    return Promise.reject(reason(error));
  }
}

/** Subscribes to an app event; the bridge delivers {event, payload}, the handler gets the payload. */
export async function listen(event, handler) {
  if (!inShell) return undefined;
  return bridge.listen(event, (message) => handler(message?.payload));
}

export async function isFocused() {
  if (!inShell) return false;
  return Boolean(await bridge.isFocused());
}

export async function setTitle(title) {
  if (inShell) await bridge.setTitle(title);
}

export function startDragging() {
  if (!inShell) return;
  try {
    Promise.resolve(bridge.startDragging()).catch(() => {});
  } catch {
    // A window that cannot be dragged stays where it is.
  }
}

/** The frame value the app defines before the page loads ("os" in this app). */
export function frameValue() {
  const value = typeof window !== "undefined" ? window.__VELKO_FRAME__ : undefined;
  return typeof value === "string" ? value : "";
}

/** The first of the browser's languages that the page speaks, else English. */
export function preferredLanguage(languages) {
  for (const entry of languages ?? []) {
    const primary = String(entry).split(/[-_]/, 1)[0].toLowerCase();
    if (primary === "ru" || primary === "en") return primary;
  }
  return "en";
}

export function browserLanguages() {
  if (typeof navigator === "undefined") return [];
  return navigator.languages?.length ? navigator.languages : [navigator.language].filter(Boolean);
}

/** Local storage that throws counts as absent, and a failed write is ignored. */
export function readStorage(key) {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStorage(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // The choice is only lost for the next window.
  }
}
