// Every change the user asks for reaches the host as one HostAction through the app's
// `host_request` command. Two ordinary actions never overlap: while one is pending only
// the few that undo or unblock it are sent, the rest are dropped.

import { captureEvent } from "./analytics.js";
import { inShell, invoke, isFocused, surface } from "./shell.js";
import { acceptState, currentPlatform, pageStore, setShownError } from "./store.js";
import { popoverUi, settingsUi } from "./views.js";

export const actionsWhilePending = Object.freeze([
  "disconnect", "cancelSignIn", "reopenSignIn", "dismissRoutingNotice", "restartComputer",
]);

function isObject(value) {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** Resolves true (snapshot without error), false (snapshot with error) or undefined. */
export async function hostAction(operation, args = {}) {
  const store = pageStore;
  if (!inShell) {
    if (operation === "countryRouting") {
      const on = args.countryRouting === true;
      store.state.countryRouting = on;
      store.state.appliedCountryRouting = store.state.phase === "connected" ? on : null;
      store.state.routingPending = false;
    }
    store.render();
    return undefined;
  }
  if (store.pending > 0 && !actionsWhilePending.includes(operation)) return undefined;

  const revision = store.state.revision;
  store.beforeAction(operation);
  store.pending += 1;
  setShownError(undefined);
  store.render();

  const action = { operation };
  for (const [key, value] of Object.entries(args)) {
    if (value !== undefined) action[key] = value;
  }
  let result;
  let failed = true;
  try {
    const reply = await invoke("host_request", { action });
    if (!isObject(reply) || typeof reply.phase !== "string") {
      setShownError(isObject(reply) && typeof reply.error === "string" ? reply.error : "invalid_response");
    } else {
      failed = reply.error !== undefined;
      acceptState(reply);
      result = !failed;
    }
  } catch (reason) {
    if (store.state.revision === revision) {
      setShownError(typeof reason === "string" ? reason : "serviceUnavailable");
    }
  }
  captureEvent("desktop action completed", {
    operation,
    outcome: failed ? "failure" : "success",
    platform: currentPlatform(),
  });
  store.pending -= 1;
  store.render();
  return result;
}

export function closePromo() {
  popoverUi.promoOpen = false;
  settingsUi.promoOpen = false;
  pageStore.promo = "";
}

/** Sends the typed promo code: trimmed and upper-cased when the surface shows a field. */
export function submitPromo(operation, fieldPresent) {
  const code = fieldPresent ? pageStore.promo.trim().toUpperCase() : "";
  if (operation === "signIn") return hostAction("signIn", code ? { promoCode: code } : {});
  return hostAction("redeemPromo", { promoCode: code });
}

/** Host analytics never show errors: `track_analytics`, else `host_request`, else nothing. */
export function sendHostAnalytics(action) {
  invoke("track_analytics", { action }).catch(() => invoke("host_request", { action }).catch(() => {}));
}

export async function trackView(screen, onboardingStep) {
  if (!inShell) return;
  try {
    if (!(await isFocused())) return;
  } catch {
    return;
  }
  const action = { operation: "analyticsView", screen };
  if (onboardingStep !== undefined) action.onboardingStep = onboardingStep;
  action.analyticsActive = true;
  sendHostAnalytics(action);
}

const placements = { main: "connection", welcome: "onboarding", settings: "settings" };

export function trackInteraction(name, extra = {}) {
  if (!inShell) return;
  const action = { operation: "analyticsInteraction", analyticsAction: name };
  if (placements[surface]) action.analyticsPlacement = placements[surface];
  sendHostAnalytics({ ...action, ...extra });
}

// The screen in front, reported once per change and again after the window regains focus.
let lastViewKey = "";

export async function checkView(screen, step) {
  if (!inShell || pageStore.state.phase === "loading") return;
  if (typeof document !== "undefined" && document.hidden) return;
  try {
    if (!(await isFocused())) return;
  } catch {
    return;
  }
  const key = `${screen}:${step ?? ""}`;
  if (key === lastViewKey) return;
  lastViewKey = key;
  trackView(screen, step);
}

export function viewLostFocus() {
  lastViewKey = "";
  if (inShell) sendHostAnalytics({ operation: "analyticsView", analyticsActive: false });
}
