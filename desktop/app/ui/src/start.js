// The page's start sequence: document attributes, the render and receive hooks, the
// app's events and the first status request. It runs once, after the surfaces have
// handed their handlers to the renderer.

import { closePromo, hostAction, viewLostFocus } from "./actions.js";
import { installDiagnostics } from "./diagnostics.js";
import { installRenderEvents, refreshStatistics, renderPage, surfaceHandlers } from "./render.js";
import { frameValue, inShell, invoke, listen, surface, urlParameter } from "./shell.js";
import { acceptState, differsBeyondCounters, pageStore } from "./store.js";
import { settingsUi } from "./views.js";

// Hooks of later parts of the page (support requests, agents, onboarding) that the
// start sequence calls at fixed points.
export const startHooks = {
  supportDraftState: () => "",
  pickUpSupportRequest: () => {},
  refreshAgents: () => {},
  cancelOnboarding: () => {},
  previewState: () => pageStore.state,
};

let dismissedError;
let lastAccess;

/** The user closed the error alert: keep it hidden while the host repeats it. */
export function dismissError() {
  const { error, phase } = pageStore.state;
  if (error) dismissedError = { code: error, phase };
  const { error: _old, ...rest } = pageStore.state;
  pageStore.state = rest;
  pageStore.render();
}

function receive(incoming, previous) {
  let next = incoming;
  if (dismissedError) {
    if (incoming.error === dismissedError.code && incoming.phase === dismissedError.phase) {
      const { error: _hidden, ...rest } = incoming;
      next = rest;
      pageStore.state = next;
    } else {
      dismissedError = undefined;
    }
  }
  const counterOnly = !differsBeyondCounters(previous, next);
  const becameSignedOut = next.phase === "signedOut" && previous.phase !== "signedOut";
  const accessRenewed =
    next.access === "active" &&
    ((lastAccess !== undefined && lastAccess !== "active") ||
      (previous.phase !== "loading" && next.grantExpiresAt !== previous.grantExpiresAt));
  if (becameSignedOut || accessRenewed) closePromo();
  lastAccess = next.access;
  if (counterOnly) refreshStatistics();
  else pageStore.render();
}

export function start() {
  const root = document.documentElement;
  root.setAttribute("data-surface", surface);
  if (inShell) {
    root.setAttribute("data-native", "");
    const frame = frameValue();
    if (frame) root.setAttribute("data-frame", frame);
  } else {
    const frame = urlParameter("frame");
    if (frame) root.setAttribute("data-frame", frame);
  }
  pageStore.render = renderPage;
  pageStore.beforeAction = () => {
    dismissedError = undefined;
  };
  pageStore.receive = receive;
  installRenderEvents();
  installDiagnostics();

  if (surface === "welcome" && inShell) {
    listen("onboarding-dismissed", () => startHooks.cancelOnboarding()).catch(() => {});
  }
  if (!inShell) {
    pageStore.state = startHooks.previewState();
    startHooks.pickUpSupportRequest();
    pageStore.render();
    return;
  }
  window.addEventListener("blur", viewLostFocus);
  pageStore.render();
  listen("vpn-state", (payload) => acceptState(payload)).catch(() => {});
  invoke("host_request", { action: { operation: "status" } }).then(
    (reply) => {
      const revision = pageStore.state.revision;
      const draft = startHooks.supportDraftState();
      acceptState(reply);
      startHooks.pickUpSupportRequest();
      if (pageStore.state.revision === revision || startHooks.supportDraftState() !== draft) pageStore.render();
      if (surface === "settings") {
        if (settingsUi.tab === "agents") startHooks.refreshAgents();
        if (settingsUi.tab === "account" && pageStore.state.username) {
          hostAction("devices");
        }
      }
    },
    () => {
      pageStore.state.phase = "signedOut";
      pageStore.state.error = "serviceUnavailable";
      startHooks.pickUpSupportRequest();
      pageStore.render();
    },
  );
}

export { surfaceHandlers };
