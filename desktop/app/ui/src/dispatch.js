// The page's input: clicks on [data-action] controls, switches, the promo field and
// Escape. Host operations go through hostAction; window work through the app's commands.

import { hostAction, submitPromo, trackInteraction } from "./actions.js";
import { inShell, invoke, startDragging, surface } from "./shell.js";
import { dismissError } from "./start.js";
import { pageStore } from "./store.js";

const hostOperations = new Set([
  "connect", "disconnect", "cancelSignIn", "reopenSignIn", "admit", "setup", "update", "checkUpdates",
  "openBilling", "openSystemSettings", "dismissRoutingNotice", "restartComputer",
]);

function run(action) {
  switch (action) {
    case "signIn":
      trackInteraction("vpn.sign_in");
      return submitPromo("signIn", Boolean(document.getElementById("promo-input")));
    case "redeemPromo":
      return submitPromo("redeemPromo", Boolean(document.getElementById("promo-input")));
    case "dismiss-error":
      return dismissError();
    case "quit":
      return invoke("quit_app").catch(() => {});
    case "open-settings":
      return invoke("open_surface", { label: "settings" }).catch(() => {});
    case "open-support":
      return invoke("open_surface", { label: "settings" }).catch(() => {});
    default:
      if (action === "connect") trackInteraction("vpn.connection.connect");
      if (action === "disconnect") trackInteraction("vpn.connection.disconnect");
      if (hostOperations.has(action)) return hostAction(action);
      return undefined;
  }
}

export function installDispatch() {
  document.addEventListener("click", (event) => {
    const control = event.target.closest?.("[data-action]");
    if (!control || control.disabled) return;
    event.preventDefault();
    run(control.getAttribute("data-action"));
  });
  document.addEventListener("input", (event) => {
    if (event.target.id === "promo-input") pageStore.promo = event.target.value;
  });
  document.addEventListener("keydown", (event) => {
    if (event.key === "Enter" && event.target.id === "promo-input" && pageStore.promo.trim() !== "") {
      event.preventDefault();
      run(pageStore.state.phase === "signedOut" ? "signIn" : "redeemPromo");
    } else if (event.key === "Escape") {
      if (surface === "main") invoke("dismiss_popover").catch(() => {});
      else if (surface === "welcome" && pageStore.state.phase === "signingIn") hostAction("cancelSignIn");
    }
  });
  document.addEventListener("mousedown", (event) => {
    if (inShell && event.button === 0 && event.target.closest?.(".drag")) startDragging();
  });
}
