// The one store of the page: the host's latest HostState snapshot and the few page
// values around it. A snapshot replaces the shown one only when its revision is newer,
// so replies and events may arrive in any order.

import { captureEvent } from "./analytics.js";
import { isConnectionFailure } from "./errors.js";
import { browserLanguages, inShell, preferredLanguage, surface } from "./shell.js";

export const knownPhases = Object.freeze([
  "loading", "signedOut", "signingIn", "access", "setup", "update", "disconnected", "connecting", "connected",
  "disconnecting", "updating", "restarting", "uninstalled",
]);

export const counterKeys = Object.freeze(["revision", "receivedBytes", "sentBytes"]);

export function defaultState(language = preferredLanguage(browserLanguages())) {
  return {
    revision: 0,
    phase: "loading",
    language,
    busy: false,
    setupState: "unknown",
    setupComplete: false,
    helperInstalled: false,
    updateRequired: false,
    autoConnect: true,
    launchAtLogin: false,
    loginApprovalRequired: false,
    countryRouting: true,
    appliedCountryRouting: null,
    routingPending: false,
    routingNotice: false,
    statisticsAvailable: false,
    receivedBytes: 0,
    sentBytes: 0,
    devices: [],
  };
}

export const pageStore = {
  state: defaultState(),
  pending: 0,
  promo: "",
  render: () => {},
  receive: () => pageStore.render(),
  beforeAction: () => {},
};

/** The platform the page names: the preview's choice, else the browser's. */
export function currentPlatform() {
  if (typeof pageStore.state.platform === "string" && pageStore.state.platform) return pageStore.state.platform;
  if (typeof navigator !== "undefined" && /Windows/.test(navigator.userAgent)) return "windows";
  return "macos";
}

export function isBusy() {
  return pageStore.pending > 0 || pageStore.state.busy === true;
}

export function isSignedIn() {
  const { username, phase } = pageStore.state;
  return typeof username === "string" && username !== "" && !["loading", "signedOut", "signingIn"].includes(phase);
}

function isPlainObject(value) {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

export function isNewerState(current, incoming) {
  if (!isPlainObject(incoming)) return false;
  const { revision, phase } = incoming;
  return (
    knownPhases.includes(phase) &&
    typeof revision === "number" &&
    Number.isSafeInteger(revision) &&
    revision > (current?.revision ?? 0)
  );
}

export function sameValue(a, b) {
  if (Object.is(a, b)) return true;
  if (Array.isArray(a) || Array.isArray(b)) {
    if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
    return a.every((item, index) => sameValue(item, b[index]));
  }
  if (!isPlainObject(a) || !isPlainObject(b)) return false;
  const defined = (object) => Object.keys(object).filter((key) => object[key] !== undefined);
  const keysA = defined(a);
  if (keysA.length !== defined(b).length) return false;
  return keysA.every((key) => sameValue(a[key], b[key]));
}

export function differsBeyondCounters(previous, next) {
  if (previous === next) return false;
  const considered = (object) =>
    Object.keys(object ?? {}).filter((key) => !counterKeys.includes(key) && object[key] !== undefined);
  const keys = considered(previous);
  if (keys.length !== considered(next).length) return true;
  return keys.some((key) => !sameValue(previous[key], next?.[key]));
}

export function acceptState(incoming) {
  if (!isNewerState(pageStore.state, incoming)) return;
  const previous = pageStore.state;
  pageStore.state = incoming;
  if (inShell && incoming.phase !== previous.phase) {
    captureEvent("desktop state changed", {
      phase: incoming.phase,
      surface,
      outcome: incoming.error ? "failure" : "success",
      platform: currentPlatform(),
    });
  }
  pageStore.receive(incoming, previous);
}

/** The name of the view a surface shows; a change of it resets the window's fitting. */
export function viewKey(snapshot, surfaceName) {
  if (surfaceName === "welcome") {
    return snapshot.phase === "connected" && snapshot.remoteUpdateRequired !== true ? "complete" : "welcome";
  }
  if (surfaceName !== "main") return surfaceName;
  const suffix =
    snapshot.protectionActive === true && !["connected", "connecting", "disconnecting"].includes(snapshot.phase)
      ? ":restore"
      : "";
  if (snapshot.remoteUpdateRequired === true) return `required-update${suffix}`;
  if (snapshot.phase === "updating" || snapshot.phase === "restarting") return "updating";
  if (snapshot.phase === "disconnected" && isConnectionFailure(snapshot.error)) return `error${suffix}`;
  if (["disconnected", "connecting", "connected", "disconnecting"].includes(snapshot.phase)) return `session${suffix}`;
  return `${snapshot.phase}${suffix}`;
}

/** Replaces the shown snapshot by a copy with `error` set, or removed when undefined. */
export function setShownError(error) {
  const { error: _old, ...rest } = pageStore.state;
  pageStore.state = error === undefined ? rest : { ...rest, error };
}
